// Certificates, read by our own strict DER reader (OpenSSL 3.0's decoder
// imports the subject key on every decode, which costs two P-256
// verifications), and revocation lists through OpenSSL, with the few rules
// we apply ourselves: exact Name comparison, TBS bytes, validity in Unix
// seconds, raw extension access.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/p256.h"

namespace vy::x509 {

// Unix seconds of a proleptic Gregorian date and time (no range checks).
int64_t unix_from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second);
// Days since 1970-01-01.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
// True when `now` lies in [from, to], both ends included.
bool unix_within(uint64_t now, int64_t from, int64_t to);

class Certificate;
class Crl;

// A Name inside a certificate or CRL (its DER), held only to be compared;
// it lives as long as the certificate or CRL it came from.
class Name {
 public:
  // The same number of RDNs, and each RDN the same set of (attribute type,
  // value) pairs, values compared by string type and bytes. Deliberately not
  // X509_NAME_cmp, which compares a case-folded canonical form. A Name that
  // does not decode equals nothing.
  friend bool names_equal(const Name& a, const Name& b);

 private:
  friend class Certificate;
  friend class Crl;
  explicit Name(ByteView der) : der_(der) {}
  ByteView der_;
};
bool names_equal(const Name& a, const Name& b);

struct Extension {
  ByteView oid;    // encoded OID content
  ByteView value;  // the extnValue OCTET STRING content
  bool critical = false;
};

// Memo of decoded certificates (by DER), P-256 keys (by SEC1 bytes) and
// certificate signatures that passed, for the duration of one verification
// on this thread. One quote verification meets the root certificate six
// times, the same five keys fifteen times, and the root's self-signature
// four times; each is decoded or checked once. Scopes nest: only the
// outermost one owns the memo. Nothing survives the scope, so every call
// checks every distinct signature again.
class ParseMemo {
 public:
  ParseMemo();
  ~ParseMemo();
  ParseMemo(const ParseMemo&) = delete;
  ParseMemo& operator=(const ParseMemo&) = delete;

  struct State;

 private:
  bool owner_ = false;
};

class Certificate {
 public:
  Certificate() = default;

  // One DER certificate; the whole input must be the certificate, in DER.
  static std::optional<Certificate> from_der(ByteView der);
  // The first PEM block of the text, labelled CERTIFICATE.
  static std::optional<Certificate> from_pem(std::string_view pem);

  // The encoding as read.
  ByteView der() const;
  std::optional<int64_t> not_before() const;
  std::optional<int64_t> not_after() const;
  // The content of the SubjectPublicKeyInfo bit string (a SEC1 point).
  ByteView spki_bytes() const;
  // TBSCertificate in DER: the bytes as read, which the reader has checked
  // are DER, so encoding afresh would give the same bytes.
  std::optional<Bytes> tbs_der() const;
  // The signature bit string's bytes.
  ByteView signature() const;
  Name subject() const;
  Name issuer() const;
  // Serial number magnitude bytes (without a sign byte).
  ByteView serial() const;
  bool has_extensions() const;
  const std::vector<Extension>& extensions() const;

  struct Parsed;

 private:
  // Shared and immutable: copies are cheap and views stay valid.
  std::shared_ptr<const Parsed> p_;
};

class Crl {
 public:
  static std::optional<Crl> from_der(ByteView der);

  Name issuer() const;
  std::optional<int64_t> this_update() const;
  bool has_next_update() const;
  std::optional<int64_t> next_update() const;
  std::optional<Bytes> tbs_der() const;
  ByteView signature() const;
  // True when a revoked entry has exactly this serial (same length and bytes).
  bool lists_serial(ByteView serial) const;

 private:
  ossl::X509Crl c_;
  ByteView issuer_der_;  // owned by c_
};

// One PEM block: label and decoded content. nullopt when no block decodes.
struct PemBlock {
  std::string label;
  Bytes data;
};
std::optional<PemBlock> decode_pem_block(std::string_view text);

// Scans text for "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----"
// blocks in order, skipping whatever lies between them. Errors are the
// messages "empty PEM certificate chain", "unterminated PEM certificate
// block" and "malformed X.509 PEM certificate".
std::expected<std::vector<Certificate>, std::string_view> scan_pem_chain(std::string_view text);

// A validated P-256 public key from SEC1 bytes (uncompressed or compressed),
// or nullptr. Memoized inside a ParseMemo scope.
std::shared_ptr<const p256::PublicKey> p256_key_from_sec1(ByteView sec1);

// Inside a ParseMemo scope: whether `cert`'s signature already verified under
// `issuer_key` in this scope, and recording one that did. Outside a scope
// nothing is remembered.
bool memo_signature_passed(const Certificate& cert, ByteView issuer_key);
void memo_record_signature(const Certificate& cert, ByteView issuer_key);

}  // namespace vy::x509
