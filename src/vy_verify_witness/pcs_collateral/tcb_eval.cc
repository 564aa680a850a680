/*
 * Decides whether a TDX quote is acceptable under a bundle of Intel PCS collateral and reports the
 * statuses it matched. The entry point at the end checks the quote cryptographically, then the
 * CRLs and the PCK certificates' revocation, then reads platform values from the PCK leaf and
 * compares them and the quote's fields with the TCB Info and QE Identity. Both signed documents
 * are verified before their payloads reach an evaluator, and the root CA CRL has to be verified
 * before an issuer chain is loaded against it. The first failure ends the run with a PcsError.
 */
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"

#include <algorithm>
#include <cstring>

#include "base/cursor.h"
#include "base/hex.h"
#include "base/str.h"
#include "base/der.h"

namespace vy {

namespace pcs {

namespace {

const Bytes kSgxExtOid = der::encode_oid("1.2.840.113741.1.13.1");
// Also serves as the prefix in tcb_arc, since the TCB elements have this OID plus one more arc.
const Bytes kTcbOid = der::encode_oid("1.2.840.113741.1.13.1.2");
const Bytes kPceidOid = der::encode_oid("1.2.840.113741.1.13.1.3");
const Bytes kFmspcOid = der::encode_oid("1.2.840.113741.1.13.1.4");

bool oid_is(ByteView oid, const Bytes& want) { return std::ranges::equal(oid, want); }

// Arc number after the TCB OID prefix: 1..18 for the TCB elements, else 0.
unsigned tcb_arc(ByteView oid) {
  // An arc below 128 encodes as a single byte, so a TCB element's OID is exactly one byte longer
  // than the prefix; a larger arc takes more bytes and yields 0 here.
  if (oid.size() != kTcbOid.size() + 1) return 0;
  if (!std::equal(kTcbOid.begin(), kTcbOid.end(), oid.begin())) return 0;
  uint8_t arc = oid.back();
  return (arc >= 1 && arc <= 18) ? arc : 0;
}

// Collects values while the extension is walked. The flags record presence separately because zero
// is a legitimate SVN and could not be told apart from a missing element.
struct SgxFound {
  PckSgxExtensions ext;
  bool fmspc = false, pceid = false, pcesvn = false;
  uint32_t components = 0;  // bit i set when component i+1 was read
};

// One SEQUENCE { OID, value }; the value's TLV is returned for the caller.
bool read_element(ByteCursor& c, ByteView* oid, der::Tlv* value) {
  ByteView body;
  if (!der::read_expect(c, der::kSequence, &body)) return false;
  ByteCursor e(body);
  if (!der::read_expect(e, der::kOid, oid)) return false;
  if (!der::read_tlv(e, value)) return false;
  // Bytes left over after the value make the element malformed, so nothing extra can hide inside
  // the SEQUENCE.
  return e.empty();
}

// Walks the nested TCB sequence and stores its values in f. Returns false on the first malformed
// element; completeness is not judged here but by the caller, from the flags. Elements with an
// unknown OID are passed over as long as they have the OID and value shape.
bool read_tcb(ByteView seq, SgxFound* f) {
  ByteCursor c(seq);
  while (!c.empty()) {
    ByteView oid;
    der::Tlv v;
    if (!read_element(c, &oid, &v)) return false;
    unsigned arc = tcb_arc(oid);
    if (arc >= 1 && arc <= 16) {
      uint64_t svn;
      // The limit of 0xff matches the uint8_t the value is stored in, as 0xffff does for PCESVN
      // below.
      if (v.tag != der::kInteger || !der::uint_from_content(v.content, 0xff, &svn)) return false;
      f->ext.sgx_tcb_components[arc - 1] = static_cast<uint8_t>(svn);
      // Arc 1 sets bit 0 and arc 16 sets bit 15, so a full set of sixteen components gives 0xffff
      // whatever order they arrive in.
      f->components |= 1u << (arc - 1);
    } else if (arc == 17) {
      uint64_t pcesvn;
      if (v.tag != der::kInteger || !der::uint_from_content(v.content, 0xffff, &pcesvn)) return false;
      f->ext.pcesvn = static_cast<uint16_t>(pcesvn);
      f->pcesvn = true;
    } else if (arc == 18) {
      if (v.tag != der::kOctetString) return false;  // CPUSVN: decoded, not used
    }
  }
  return true;
}

}  // namespace

// Extracts FMSPC, PCEID, PCESVN and the sixteen SGX component SVNs from the leaf's SGX extension.
// A structural error gives one general message, while a well-formed extension lacking a required
// value is reported by that value's name. The function does not check the certificate's signature
// or revocation; the caller does that first.
std::expected<PckSgxExtensions, PcsError> parse_pck_sgx_extensions(const x509::Certificate& leaf) {
  if (!leaf.has_extensions()) return std::unexpected(PcsError::invalid("PCK leaf missing X.509 extensions"));
  std::optional<ByteView> value;
  for (const auto& ext : leaf.extensions()) {
    // The first extension with this OID wins; later ones are not looked at.
    if (oid_is(ext.oid, kSgxExtOid)) {
      value = ext.value;
      break;
    }
  }
  if (!value) return std::unexpected(PcsError::invalid("PCK leaf missing Intel SGX extension 1.2.840.113741.1.13.1"));
  ByteCursor outer(*value);
  ByteView seq;
  // The extension must be exactly one SEQUENCE, with nothing after it.
  if (!der::read_expect(outer, der::kSequence, &seq) || !outer.empty())
    return std::unexpected(PcsError::invalid("malformed SGX extension DER"));
  SgxFound f;
  ByteCursor c(seq);
  bool ok = true;
  while (ok && !c.empty()) {
    ByteView oid;
    der::Tlv v;
    if (!read_element(c, &oid, &v)) {
      ok = false;
      break;
    }
    if (oid_is(oid, kTcbOid)) {
      ok = v.tag == der::kSequence && read_tcb(v.content, &f);
    } else if (oid_is(oid, kPceidOid)) {
      ok = v.tag == der::kOctetString;
      // An octet string of the wrong length does not set the flag, so if no other element supplies
      // the value the error says it is missing rather than that parsing failed. FMSPC below is
      // handled the same way with 6 bytes.
      if (ok && v.content.size() == 2) {
        std::memcpy(f.ext.pceid.data(), v.content.data(), 2);
        f.pceid = true;
      }
    } else if (oid_is(oid, kFmspcOid)) {
      ok = v.tag == der::kOctetString;
      if (ok && v.content.size() == 6) {
        std::memcpy(f.ext.fmspc.data(), v.content.data(), 6);
        f.fmspc = true;
      }
    }
  }
  if (!ok) return std::unexpected(PcsError::invalid("failed to parse SGX X.509 extension sequence"));
  if (!f.fmspc) return std::unexpected(PcsError::invalid("PCK leaf missing FMSPC"));
  if (!f.pceid) return std::unexpected(PcsError::invalid("PCK leaf missing PCEID"));
  // One absent component is enough to fail: without arc 3, for example, the mask is 0xfffb.
  if (f.components != 0xffff) return std::unexpected(PcsError::invalid("PCK leaf missing SGX TCB components"));
  if (!f.pcesvn) return std::unexpected(PcsError::invalid("PCK leaf missing PCESVN"));
  return f.ext;
}

// The single policy point for the platform, TDX module and QE statuses. The comparison is exact
// and case-sensitive, so an unknown or differently spelled status is rejected.
bool is_acceptable_tcb_status(std::string_view status) {
  return status == "UpToDate" || status == "SWHardeningNeeded";
}

// Compares the quote's SEAM signer and attributes with hex values from the TCB Info. It is used
// both for a specific module identity and for the document's general tdxModule entry.
std::expected<void, PcsError> check_tdx_module_fields(const ByteArray<48>& mrsignerseam,
                                                      const ByteArray<8>& seam_attributes,
                                                      std::string_view expected_mrsigner_hex,
                                                      std::string_view expected_attributes_hex,
                                                      std::string_view attributes_mask_hex) {
  auto mrsigner = decode_hex_vec(expected_mrsigner_hex);
  if (!mrsigner) return std::unexpected(mrsigner.error());
  auto attributes = decode_hex_vec(expected_attributes_hex);
  if (!attributes) return std::unexpected(attributes.error());
  auto mask = decode_hex_vec(attributes_mask_hex);
  if (!mask) return std::unexpected(mask.error());
  // The lengths come from the document, so they are checked before the loop below indexes eight
  // bytes of each.
  if (mrsigner->size() != 48 || attributes->size() != 8 || mask->size() != 8)
    return std::unexpected(PcsError::invalid("malformed tdxModule field lengths"));
  if (!std::ranges::equal(*mrsigner, mrsignerseam))
    return std::unexpected(PcsError::invalid("TDX module MRSIGNERSEAM mismatch"));
  // Only the quote's side is masked: with mask 0xF0 a quote byte of 0x35 becomes 0x30 and must
  // equal the expected byte. An expected bit outside the mask can therefore never match.
  for (size_t i = 0; i < 8; ++i)
    if (((*mask)[i] & seam_attributes[i]) != (*attributes)[i])
      return std::unexpected(PcsError::invalid("TDX module SEAMATTRIBUTES mismatch"));
  return {};
}

namespace {

// Matches an already verified TCB Info against the PCK leaf's values and the quote. On success the
// pair holds the platform TCB status first and the TDX module status second.
std::expected<std::pair<std::string, std::string>, PcsError> evaluate_tcb_info(const TcbInfoPayload& info,
                                                                                const PckSgxExtensions& pck,
                                                                                const ExtractedQuoteDetails& q) {
  auto fmspc = decode_hex_vec(info.fmspc);
  if (!fmspc) return std::unexpected(fmspc.error());
  // The comparison covers length as well as content, so a decoded FMSPC that is not 6 bytes long
  // fails here as a mismatch.
  if (!std::ranges::equal(*fmspc, pck.fmspc))
    return std::unexpected(PcsError::invalid("TCB Info FMSPC does not match PCK certificate"));
  auto pceid = decode_hex_vec(info.pce_id);
  if (!pceid) return std::unexpected(pceid.error());
  if (!std::ranges::equal(*pceid, pck.pceid))
    return std::unexpected(PcsError::invalid("TCB Info PCEID does not match PCK certificate"));

  std::string module_status;
  // Byte 1 of tee_tcb_svn selects the module identity and byte 0 is the SVN compared with that
  // identity's levels.
  const uint8_t major = q.tee_tcb_svn[1];
  const uint8_t module_svn = q.tee_tcb_svn[0];
  if (major != 0) {
    // The identity name uses two hex digits, so major 1 looks for "TDX_01" and major 26 for
    // "TDX_1A"; letter case is ignored when matching.
    std::string want = str_cat("TDX_", kHexDigitsUpper[major >> 4], kHexDigitsUpper[major & 15]);
    const TdxModuleIdentity* found = nullptr;
    for (const auto& m : info.tdx_module_identities) {
      if (equals_ignore_ascii_case(m.id, want)) {
        found = &m;
        break;
      }
    }
    if (!found) return std::unexpected(PcsError::invalid("matching TDX module identity not found"));
    if (auto r = check_tdx_module_fields(q.mrsignerseam, q.seam_attributes, found->spec.mrsigner,
                                         found->spec.attributes, found->spec.attributes_mask);
        !r)
      return std::unexpected(r.error());
    const IsvsvnTcbLevel* level = nullptr;
    // The first level in document order that the SVN reaches is taken. With levels 7 then 3, an
    // SVN of 5 selects level 3; the result relies on the document listing higher levels first, as
    // nothing is sorted here.
    for (const auto& l : found->tcb_levels) {
      if (module_svn >= l.isvsvn) {
        level = &l;
        break;
      }
    }
    if (!level) return std::unexpected(PcsError::tcb_status_rejected("TDXModuleOutOfRange"));
    // The matched level is final: a rejected status ends the evaluation instead of trying a lower
    // level.
    if (!is_acceptable_tcb_status(level->tcb_status))
      return std::unexpected(PcsError::tcb_status_rejected(str_cat("TDXModule:", level->tcb_status)));
    module_status = level->tcb_status;
  } else {
    if (auto r = check_tdx_module_fields(q.mrsignerseam, q.seam_attributes, info.tdx_module.mrsigner,
                                         info.tdx_module.attributes, info.tdx_module.attributes_mask);
        !r)
      return std::unexpected(r.error());
    // Major 0 uses no module identity levels, so once the general signer and attributes match, the
    // module counts as up to date.
    module_status = "UpToDate";
  }

  const TcbLevelEntry* match = nullptr;
  for (const auto& level : info.tcb_levels) {
    const auto& t = level.tcb;
    // The component counts come from the document; a level without sixteen of each cannot be
    // indexed by the loop below and is skipped as no match.
    if (t.sgx.size() != 16 || t.tdx.size() != 16) continue;
    if (pck.pcesvn < t.pcesvn) continue;
    bool ok = true;
    // A level matches only if every component reaches its minimum. One SGX SVN of 4 against a
    // required 5 moves the search on to the next level, however high the others are.
    for (size_t i = 0; i < 16 && ok; ++i) ok = pck.sgx_tcb_components[i] >= t.sgx[i] && q.tee_tcb_svn[i] >= t.tdx[i];
    if (ok) {
      match = &level;
      break;
    }
  }
  if (!match) return std::unexpected(PcsError::tcb_status_rejected("UnmatchedTcbLevel"));
  // As with the module, only the first matching level counts, and its status is the error text.
  if (!is_acceptable_tcb_status(match->tcb_status)) return std::unexpected(PcsError::tcb_status_rejected(match->tcb_status));
  return std::make_pair(match->tcb_status, std::move(module_status));
}

// Compares the quoting enclave's report with an already verified QE Identity and returns the
// status of the matched level. Identity fields are checked before the SVN, so a status is returned
// only for a report whose signer, product ID and masked fields agree.
std::expected<std::string, PcsError> evaluate_qe_identity(const QeIdentityPayload& id,
                                                          const ByteArray<384>& report) {
  auto miscselect = decode_hex_vec(id.miscselect);
  if (!miscselect) return std::unexpected(miscselect.error());
  auto miscselect_mask = decode_hex_vec(id.miscselect_mask);
  if (!miscselect_mask) return std::unexpected(miscselect_mask.error());
  auto attributes = decode_hex_vec(id.attributes);
  if (!attributes) return std::unexpected(attributes.error());
  auto attributes_mask = decode_hex_vec(id.attributes_mask);
  if (!attributes_mask) return std::unexpected(attributes_mask.error());
  auto mrsigner = decode_hex_vec(id.mrsigner);
  if (!mrsigner) return std::unexpected(mrsigner.error());
  if (miscselect->size() != 4 || miscselect_mask->size() != 4 || attributes->size() != 16 ||
      attributes_mask->size() != 16 || mrsigner->size() != 32)
    return std::unexpected(PcsError::invalid("malformed QE Identity field lengths"));

  ByteCursor c(report);
  ByteView r_misc, r_attr, r_mrsigner;
  uint16_t isvprodid = 0, isvsvn = 0;
  // The skips put MISCSELECT at offset 16, ATTRIBUTES at 48, MRSIGNER at 128, ISVPRODID at 256 and
  // ISVSVN at 258. Changing one skip shifts every field after it.
  if (!c.skip(16) || !c.read(4, &r_misc) || !c.skip(28) || !c.read(16, &r_attr) || !c.skip(64) ||
      !c.read(32, &r_mrsigner) || !c.skip(96) || !c.read_u16_le(&isvprodid) || !c.read_u16_le(&isvsvn))
    return std::unexpected(PcsError::invalid("malformed QE report"));
  // The mask is applied to the report's bytes only, so the identity's expected bytes must already
  // be zero outside it.
  for (size_t i = 0; i < 4; ++i)
    if (((*miscselect_mask)[i] & r_misc[i]) != (*miscselect)[i])
      return std::unexpected(PcsError::qe_identity_mismatch("QE miscselect mismatch"));
  for (size_t i = 0; i < 16; ++i)
    if (((*attributes_mask)[i] & r_attr[i]) != (*attributes)[i])
      return std::unexpected(PcsError::qe_identity_mismatch("QE attributes mismatch"));
  if (!std::ranges::equal(r_mrsigner, *mrsigner))
    return std::unexpected(PcsError::qe_identity_mismatch("QE MRSIGNER mismatch"));
  if (isvprodid != id.isvprodid) return std::unexpected(PcsError::qe_identity_mismatch("QE ISVPRODID mismatch"));
  // Takes the first level the SVN reaches, in document order. A rejected status there is a
  // TcbStatusRejected error, whereas reaching no level at all is reported as a QeIdentityMismatch.
  for (const auto& level : id.tcb_levels) {
    if (isvsvn >= level.isvsvn) {
      if (!is_acceptable_tcb_status(level.tcb_status))
        return std::unexpected(PcsError::tcb_status_rejected(str_cat("QE:", level.tcb_status)));
      return level.tcb_status;
    }
  }
  return std::unexpected(PcsError::qe_identity_mismatch("QE ISVSVN below minimum accepted level"));
}

}  // namespace

// Goes from issuer chain to signed document to evaluation, using the chain's first certificate as
// the signer. Precondition: root_crl has already been verified against trusted_root, because it is
// used here for the revocation check without being verified again.
std::expected<std::pair<std::string, std::string>, PcsError> verify_tcb_info(
    std::string_view tcb_info_json, std::string_view issuer_chain_pem, const x509::Certificate& trusted_root,
    const x509::Crl& root_crl, const PckSgxExtensions& pck, const ExtractedQuoteDetails& quote, uint64_t now) {
  auto chain = load_issuer_chain(issuer_chain_pem, trusted_root, root_crl, now, pcs_label::kTcbInfoIssuerChain);
  if (!chain) return std::unexpected(chain.error());
  auto info = verify_tcb_info_document(tcb_info_json, chain->front(), now);
  if (!info) return std::unexpected(info.error());
  return evaluate_tcb_info(*info, pck, quote);
}

// Follows the same steps and has the same precondition on root_crl as verify_tcb_info, but
// evaluates the QE report taken from the quote and returns a single status.
std::expected<std::string, PcsError> verify_qe_identity(std::string_view qe_identity_json,
                                                        std::string_view issuer_chain_pem,
                                                        const x509::Certificate& trusted_root,
                                                        const x509::Crl& root_crl, const ByteArray<384>& qe_report,
                                                        uint64_t now) {
  auto chain = load_issuer_chain(issuer_chain_pem, trusted_root, root_crl, now, pcs_label::kQeIdentityIssuerChain);
  if (!chain) return std::unexpected(chain.error());
  auto id = verify_qe_identity_document(qe_identity_json, chain->front(), now);
  if (!id) return std::unexpected(id.error());
  return evaluate_qe_identity(*id, qe_report);
}

}  // namespace pcs

// Runs all checks against the one time passed in, so every validity window is judged at the same
// moment. The output is filled only after the last check has passed.
std::expected<TdxPcsVerification, PcsError> verify_tdx_quote_with_pcs_collateral_at(
    ByteView quote, ByteView expected_report_data, std::string_view trusted_root_pem,
    const PcsCollateralBundle& collateral, uint64_t now) {
  x509::ParseMemo memo;
  // The chain is cut out and parsed by the cryptographic check with the same
  // PEM reader; its details are reused rather than the quote parsed again.
  ExtractedQuoteDetails q;
  auto verified = tdx_detail::verify_cryptographic(quote, expected_report_data, trusted_root_pem, now, &q);
  if (!verified) return std::unexpected(PcsError::from_tsm(verified.error()));
  auto root = x509::Certificate::from_pem(trusted_root_pem);
  if (!root) return std::unexpected(PcsError::invalid("invalid trusted root CA PEM"));

  // Index 0 is used as the PCK leaf and index 1 as the intermediate CA that issued it; both are
  // read below.
  if (q.pck_chain.size() < 2) return std::unexpected(PcsError::invalid("PCK chain too short for CRL checks"));

  auto root_crl = pcs::decode_root_ca_crl(collateral.root_ca_crl);
  if (!root_crl) return std::unexpected(root_crl.error());
  // This has to come before the first use of root_crl: the intermediate's revocation check and all
  // three issuer chains rely on it.
  if (auto r = pcs::verify_crl_against_issuer(*root_crl, *root, now, pcs_label::kRootCaCrl); !r)
    return std::unexpected(r.error());
  if (auto r = pcs::ensure_cert_not_revoked(q.pck_chain[1], *root_crl, pcs_label::kPckIntermediateCa); !r)
    return std::unexpected(r.error());
  auto crl_chain = pcs::load_issuer_chain(collateral.pck_crl_issuer_chain, *root, *root_crl, now,
                                          pcs_label::kPckCrlIssuerChain);
  if (!crl_chain) return std::unexpected(crl_chain.error());
  auto pck_crl = pcs::decode_pck_platform_crl(collateral.pck_platform_crl);
  if (!pck_crl) return std::unexpected(pck_crl.error());
  // The platform CRL is verified with the key holder at the front of its own issuer chain, not
  // with the chain embedded in the quote.
  if (auto r = pcs::verify_crl_against_issuer(*pck_crl, crl_chain->front(), now, pcs_label::kPckPlatformCrl); !r)
    return std::unexpected(r.error());
  if (auto r = pcs::ensure_cert_not_revoked(q.pck_chain[0], *pck_crl, pcs_label::kPckLeafCertificate); !r)
    return std::unexpected(r.error());
  // The platform values are read only once the leaf has passed the chain and revocation checks,
  // since they decide which TCB level matches.
  auto pck = pcs::parse_pck_sgx_extensions(q.pck_chain[0]);
  if (!pck) return std::unexpected(pck.error());
  auto statuses = pcs::verify_tcb_info(collateral.tcb_info_json, collateral.tcb_info_issuer_chain, *root, *root_crl,
                                       *pck, q, now);
  if (!statuses) return std::unexpected(statuses.error());
  auto qe_status = pcs::verify_qe_identity(collateral.qe_identity_json, collateral.qe_identity_issuer_chain, *root,
                                           *root_crl, q.qe_report, now);
  if (!qe_status) return std::unexpected(qe_status.error());

  TdxPcsVerification out;
  out.tcb_status = std::move(statuses->first);
  out.tdx_module_status = std::move(statuses->second);
  out.qe_identity_status = std::move(*qe_status);
  out.quote = *verified;
  out.fmspc = pck->fmspc;
  out.pceid = pck->pceid;
  return out;
}

}  // namespace vy
