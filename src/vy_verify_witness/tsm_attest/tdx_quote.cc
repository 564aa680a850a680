/*
 * Cuts a TDX quote into header, body and signature data, and checks the signatures that tie its
 * measurements to a root certificate given by the caller. cut_layout bounds the quote and yields
 * views, fields_of copies the fixed fields out, and verify_cryptographic walks the nested
 * signature data behind them. Trust runs from root to PCK chain, QE report, attestation key and
 * quote body, while the code starts at the body, so no field counts as proven until the last step
 * has passed. chain_error turns certificate faults from the x509 layer into TsmError.
 */
#include "vy_verify_witness/tsm_attest/tdx_quote.h"

#include <algorithm>
#include <cstring>

#include "base/cursor.h"
#include "base/hash.h"
#include "vy_verify_witness/x509/chain.h"

namespace vy {

namespace {

constexpr size_t kHeaderLen = 48;
// Version 4 has this body only; version 5 names either this one or the longer one in a small
// header of its own.
constexpr size_t kBodyTd10 = 584;
constexpr size_t kBodyTd15 = 648;
constexpr uint32_t kTeeTdx = 0x81;
constexpr size_t kQeReportLen = 384;

// Expired and RootMismatch keep error kinds of their own, so a caller can tell them apart; the
// other faults become pck_chain errors that differ in their text. The switch has no default, which
// lets the compiler warn when ChainFault gains a value.
TsmError chain_error(x509::ChainFault f) {
  using F = x509::ChainFault;
  switch (f) {
    case F::Expired: return TsmError::pck_expired();
    case F::DuplicateBasicConstraints: return TsmError::pck_chain("duplicate BasicConstraints extension");
    case F::MalformedBasicConstraints: return TsmError::pck_chain("malformed BasicConstraints extension");
    case F::LeafIsCa: return TsmError::pck_chain("PCK leaf certificate must not have CA:TRUE");
    case F::MissingBasicConstraints: return TsmError::pck_chain("issuer certificate missing BasicConstraints");
    case F::NotCa: return TsmError::pck_chain("issuer certificate lacks CA:TRUE");
    case F::PathLenExceeded: return TsmError::pck_chain("BasicConstraints pathLenConstraint exceeded");
    case F::IssuerKeyInvalid: return TsmError::pck_chain("certificate SPKI is not a valid P-256 key");
    case F::TbsEncoding: return TsmError::pck_chain("failed to encode TBS certificate");
    case F::SignatureEncoding: return TsmError::pck_chain("invalid DER ECDSA signature on cert");
    case F::SignatureMismatch: return TsmError::pck_chain("X.509 issuer signature check failed");
    case F::RootInvalid: return TsmError::pck_chain("invalid trusted root CA PEM");
    case F::RootMismatch: return TsmError::root_mismatch();
  }
  // Reached only by a value outside the cases above; it still yields an error, so an unknown fault
  // cannot pass as success.
  return TsmError::pck_chain("X.509 issuer signature check failed");
}

// Header and body positions, after the three layout checks.
struct Layout {
  ByteView header;
  ByteView body;  // at least 584 bytes
  // 632 for version 4; 638 or 702 for version 5, whose six-byte body header is signed too.
  size_t signed_len = 0;
};

// The views in the result point into `quote`, whose bytes must outlive the Layout.
std::expected<Layout, TsmError> cut_layout(ByteView quote) {
  if (quote.size() < kTdxQuoteMinLen || quote.size() > kTdxQuoteMaxLen)
    return std::unexpected(TsmError::invalid_quote("quote length out of bounds"));
  // 632 bytes are present, so the header and a v4 body can be read freely.
  ByteCursor c(quote);
  const auto out_of_bounds = [] { return std::unexpected(TsmError::invalid_quote("quote length out of bounds")); };
  uint16_t version = 0;
  uint32_t tee_type = 0;
  if (!c.read_u16_le(&version) || !c.skip(2) || !c.read_u32_le(&tee_type)) return out_of_bounds();
  if (tee_type != kTeeTdx) return std::unexpected(TsmError::invalid_quote("tee_type is not Intel TDX (0x81)"));
  Layout l;
  // Starts again at offset 0, because the fields just read belong to the 48-byte header view.
  c = ByteCursor(quote);
  if (!c.read(kHeaderLen, &l.header)) return out_of_bounds();
  if (version == 4) {
    if (!c.read(kBodyTd10, &l.body)) return out_of_bounds();
    l.signed_len = kHeaderLen + kBodyTd10;
    return l;
  }
  if (version == 5) {
    uint16_t body_type = 0;
    uint32_t body_size = 0;
    if (!c.read_u16_le(&body_type) || !c.read_u32_le(&body_size)) return out_of_bounds();
    // Type and size must agree before body_size is used, so a type 2 body claiming 648 bytes is
    // refused and the read below takes 584 or 648 bytes.
    if (!((body_type == 2 && body_size == kBodyTd10) || (body_type == 3 && body_size == kBodyTd15)))
      return std::unexpected(TsmError::invalid_quote("unsupported TDX v5 body type/size"));
    if (!c.read(body_size, &l.body)) return std::unexpected(TsmError::invalid_quote("truncated TDX v5 report body"));
    l.signed_len = kHeaderLen + 6 + body_size;
    return l;
  }
  return std::unexpected(TsmError::invalid_quote("unsupported TDX quote version (expected 4 or 5)"));
}

// The layout has the header's and the body's full lengths, so every read
// succeeds; a failure would be a layout bug and is refused, never ignored.
std::expected<TdxQuote, TsmError> fields_of(const Layout& l) {
  TdxQuote q;
  ByteCursor h(l.header);
  ByteCursor b(l.body);
  bool ok = h.read_u16_le(&q.version) && h.read_u16_le(&q.attestation_key_type) && h.read_u32_le(&q.tee_type) &&
            h.skip(4) && h.read_array(&q.qe_vendor_id);
  // Offsets in the body: attributes at 120, MRTD at 136, the four RTMRs from 328 and report data
  // from 520, ending at exactly 584. The 64 further bytes of a 648-byte body are not read here,
  // though signed_len covers them.
  ok = ok && b.skip(120) && b.read_u64_le(&q.td_attributes) && b.skip(8) && b.read_array(&q.mrtd) && b.skip(144);
  for (auto& r : q.rtmr) ok = ok && b.read_array(&r);
  ok = ok && b.read_array(&q.report_data);
  if (!ok) return std::unexpected(TsmError::invalid_quote("quote length out of bounds"));
  q.signed_len = l.signed_len;
  return q;
}

}  // namespace

// Checks the layout only: no signature is looked at, and a quote that ends right after its body
// still parses. The fields are mere claims until verify_cryptographic has accepted the same quote.
std::expected<TdxQuote, TsmError> parse_tdx_quote(ByteView quote) {
  auto l = cut_layout(quote);
  if (!l) return std::unexpected(l.error());
  return fields_of(*l);
}

std::expected<p256::PublicKey, TsmError> p256_key_from_raw_xy(ByteView xy) {
  if (xy.size() != 64) return std::unexpected(TsmError::signature("invalid P-256 attestation public key"));
  auto k = p256::PublicKey::from_raw_xy(xy);
  if (!k) return std::unexpected(TsmError::signature("invalid P-256 attestation public key"));
  return std::move(*k);
}

std::expected<void, TsmError> check_cert_policy(const x509::Certificate& cert, size_t index, uint64_t now) {
  if (auto r = x509::check_cert_policy(cert, index, now, x509::kPckChainRules); !r)
    return std::unexpected(chain_error(r.error()));
  return {};
}

std::expected<void, TsmError> verify_cert_signed_by(const x509::Certificate& cert, ByteView issuer_key) {
  if (auto r = x509::check_signed_by(cert, issuer_key); !r) return std::unexpected(chain_error(r.error()));
  return {};
}

namespace tdx_detail {

// Each length field is checked against the cursor that encloses it, so an inner part cannot reach
// past its outer one. The caller gets the first failure in the order of the steps below, and
// `details` may be null.
std::expected<VerifiedTdxQuote, TsmError> verify_cryptographic(ByteView quote, ByteView expected_report_data,
                                                               std::string_view trusted_root_pem, uint64_t now,
                                                               ExtractedQuoteDetails* details) {
  using E = TsmError;
  x509::ParseMemo memo;
  auto layout = cut_layout(quote);
  if (!layout) return std::unexpected(layout.error());
  auto fields = fields_of(*layout);
  if (!fields) return std::unexpected(fields.error());
  const TdxQuote& q = *fields;
  // The size test comes first because std::equal reads as many bytes from the expected value as
  // the quote's field has, here 64.
  if (expected_report_data.size() != q.report_data.size() ||
      !std::equal(q.report_data.begin(), q.report_data.end(), expected_report_data.begin()))
    return std::unexpected(E::report_data_mismatch());
  if (q.attestation_key_type != 2)
    return std::unexpected(E::invalid_quote("unsupported attestation key type (expected ECDSA-P256)"));
  if (q.qe_vendor_id != kIntelQeVendorId) return std::unexpected(E::invalid_quote("unexpected QE vendor ID"));

  const size_t d = layout->signed_len;
  ByteCursor c(quote);
  uint32_t s_len = 0;
  if (!c.skip(d) || !c.read_u32_le(&s_len)) return std::unexpected(E::invalid_quote("missing quote signature data length"));
  ByteCursor sig_data;
  // The minimum is 64 + 64 + 2 + 4 bytes. The sub-cursor then confines the later reads to these
  // s_len bytes.
  if (s_len < 134 || !c.read_cursor(s_len, &sig_data))
    return std::unexpected(E::invalid_quote("truncated quote signature data"));

  // 134 bytes are guaranteed from here: signature, key, type, size.
  ByteView quote_sig, att_key;
  uint16_t cert_type = 0;
  uint32_t c_len = 0;
  if (!sig_data.read(64, &quote_sig) || !sig_data.read(64, &att_key) || !sig_data.read_u16_le(&cert_type) ||
      !sig_data.read_u32_le(&c_len))
    return std::unexpected(E::invalid_quote("truncated quote signature data"));
  if (!p256::signature_in_range(quote_sig))
    return std::unexpected(E::signature("malformed quote ECDSA signature"));
  auto ak = p256_key_from_raw_xy(att_key);
  if (!ak) return std::unexpected(ak.error());
  // Proves only that the holder of att_key signed the first d bytes. The key comes from the quote
  // itself, so this means little until the QE report vouches for the key and the PCK leaf for that
  // report.
  if (!ak->verify(quote.first(d), quote_sig)) return std::unexpected(E::signature("quote body signature mismatch"));
  if (cert_type != 6) return std::unexpected(E::invalid_quote("expected QE Report Certification Data (type 6)"));
  ByteCursor cert_data;
  if (c_len < 450 || !sig_data.read_cursor(c_len, &cert_data))
    return std::unexpected(E::invalid_quote("truncated QE Report Certification Data"));

  // 450 bytes are guaranteed: QE report, its signature, auth data size.
  ByteView qe_report, qe_sig;
  uint16_t a_len = 0;
  if (!cert_data.read(kQeReportLen, &qe_report) || !cert_data.read(64, &qe_sig) || !cert_data.read_u16_le(&a_len))
    return std::unexpected(E::invalid_quote("truncated QE Report Certification Data"));
  if (!p256::signature_in_range(qe_sig)) return std::unexpected(E::signature("malformed QE report signature"));
  // With a c_len of 500, 50 bytes remain here, so the auth data may take at most 44.
  ByteView auth_data;
  // A + 456 <= C: auth data plus the six-byte inner header must fit.
  if (cert_data.remaining() < size_t{a_len} + 6 || !cert_data.read(a_len, &auth_data))
    return std::unexpected(E::invalid_quote("truncated QE auth data or inner cert header"));
  {
    // The QE vouches for the attestation key in the last 64 bytes of its report: SHA-256 over key,
    // then auth data, in the first 32, and zeros in the other 32. Without this test a genuine QE
    // report could be paired with an unrelated key.
    auto h = sha256_parts({att_key, auth_data});
    ByteView rd = qe_report.subspan(320, 64);
    bool bound = std::equal(h.begin(), h.end(), rd.begin()) &&
                 std::all_of(rd.begin() + 32, rd.end(), [](uint8_t b) { return b == 0; });
    if (!bound) return std::unexpected(E::signature("QE report_data does not bind attestation public key + auth data"));
  }
  uint16_t inner_type = 0;
  uint32_t p_len = 0;
  if (!cert_data.read_u16_le(&inner_type) || !cert_data.read_u32_le(&p_len))
    return std::unexpected(E::invalid_quote("truncated QE auth data or inner cert header"));
  if (inner_type != 5) return std::unexpected(E::pck_chain("expected PCK cert chain (type 5)"));
  ByteView pem;
  if (!cert_data.read(p_len, &pem)) return std::unexpected(E::pck_chain("truncated PCK cert chain"));

  auto chain = x509::scan_pem_chain(as_chars(pem));
  if (!chain) return std::unexpected(E::pck_chain("failed to parse PCK PEM chain"));
  // A leaf and at least one issuer; this also makes the access to element 0 below valid.
  if (chain->size() < 2) return std::unexpected(E::pck_chain("PCK chain must have at least 2 certificates"));
  // Policy comes before signatures, so an expired certificate is reported as such even when a link
  // is broken as well.
  if (auto r = x509::check_chain_policy(*chain, now, x509::kPckChainRules); !r)
    return std::unexpected(chain_error(r.error()));
  auto leaf_key = x509::p256_key_from_sec1((*chain)[0].spki_bytes());
  if (!leaf_key) return std::unexpected(E::pck_chain("certificate SPKI is not a valid P-256 key"));
  if (!leaf_key->verify(qe_report, qe_sig))
    return std::unexpected(E::signature("PCK leaf signature over QE report failed"));
  // The root is read here but judged in its turn, after the chain's links.
  auto root = x509::Certificate::from_pem(trusted_root_pem);
  // A root PEM that fails to parse goes in as a null pointer, and this call is relied on to refuse
  // it.
  if (auto r = x509::check_chain_links(*chain, root ? &*root : nullptr); !r)
    return std::unexpected(chain_error(r.error()));
  // Bit 0 marks a debug TD, whose state the host can inspect, so its measurements prove little
  // even under valid signatures. Tested last, this error implies that the chain checks passed.
  if (q.td_attributes & 1) return std::unexpected(E::debug_enabled());

  VerifiedTdxQuote v;
  v.rtmr = q.rtmr;
  v.mrtd = q.mrtd;
  // Must be read before the chain is moved into `details` below.
  v.pck_chain_len = chain->size();
  v.td_attributes = q.td_attributes;
  v.version = q.version;
  if (details) {
    // From the start of the body: tee_tcb_svn at 0, 48 bytes skipped, mrsignerseam at 64 and
    // seam_attributes at 112, ending at 120 where td_attributes begins.
    ByteCursor b(layout->body);
    if (!b.read_array(&details->tee_tcb_svn) || !b.skip(48) || !b.read_array(&details->mrsignerseam) ||
        !b.read_array(&details->seam_attributes))
      return std::unexpected(E::invalid_quote("quote length out of bounds"));
    // Copied because qe_report is a view into the caller's quote, which `details` may outlive.
    std::memcpy(details->qe_report.data(), qe_report.data(), kQeReportLen);
    details->pck_chain = std::move(*chain);
  }
  return v;
}

}  // namespace tdx_detail

std::expected<VerifiedTdxQuote, TsmError> verify_tdx_quote_cryptographic_at(ByteView quote,
                                                                            ByteView expected_report_data,
                                                                            std::string_view trusted_root_pem,
                                                                            uint64_t now) {
  // The null skips only the filling of `details`; the signature and policy checks are the same.
  return tdx_detail::verify_cryptographic(quote, expected_report_data, trusted_root_pem, now, nullptr);
}

}  // namespace vy
