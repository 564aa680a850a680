# The Debian package (bash scripts/package): the daemon, the operator tools,
# the systemd units, the maintainer scripts that create the service user and
# its directories, an example configuration, the alert rules and the docs.
# Only the "vy" component is packaged, so the simulation tools, the tests and
# the benchmarks never go in, whatever else a build installs.
set(VY_DEB_NAME vy-federated)
set(VY_DOC_DIR share/doc/${VY_DEB_NAME})

set(VY_PACKAGED_EXECUTABLES vy_federated_daemon vy_tdx_worker vy_tdx_verify vy_workload_seal vy_journal)
install(TARGETS ${VY_PACKAGED_EXECUTABLES} RUNTIME DESTINATION bin COMPONENT vy)
install(FILES deploy/systemd/vy-coordinator.service deploy/systemd/vy-witness@.service
  DESTINATION lib/systemd/system COMPONENT vy)
# The docs keep their place beside the README, so its links hold.
install(FILES README.md DESTINATION ${VY_DOC_DIR} COMPONENT vy)
# The project's licence, once it has one, as Debian's copyright file.
if(EXISTS "${CMAKE_SOURCE_DIR}/LICENSE")
  install(FILES LICENSE DESTINATION ${VY_DOC_DIR} RENAME copyright COMPONENT vy)
endif()
install(DIRECTORY docs DESTINATION ${VY_DOC_DIR} COMPONENT vy FILES_MATCHING PATTERN "*.md")
install(FILES deploy/examples/coordinator.json deploy/examples/witness-7400.env
  DESTINATION ${VY_DOC_DIR}/examples COMPONENT vy)
install(FILES deploy/prometheus/prometheus.yml deploy/prometheus/rules.yml deploy/prometheus/rules_test.yml
  DESTINATION ${VY_DOC_DIR}/prometheus COMPONENT vy)

# `cmake --install` and cpack install what is built and do not build the
# whole tree (tests and benchmarks) first; scripts/package builds the
# packaged targets.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VY_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vy federated maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "coordinator of a federation of Intel TDX worker nodes")
set(CPACK_PACKAGE_DESCRIPTION "vy_federated_daemon keeps one epoch's capacity ledger for TDX workers:
MAC-authenticated leases, signed terminal reports, and a MAC-chained journal
countersigned by a quorum of witnesses. With the operator tools vy_tdx_verify,
vy_workload_seal and vy_journal, the command-line worker vy_tdx_worker, and
systemd units for the coordinator and its witnesses.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vy)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME ${VY_DEB_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; adduser runs in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)

# What the package holds, to build before cpack (scripts/package).
add_custom_target(vy_packaged)
add_dependencies(vy_packaged ${VY_PACKAGED_EXECUTABLES})
