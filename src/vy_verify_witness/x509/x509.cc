/*
 * Reads certificates with its own strict DER parser and revocation lists with OpenSSL, and offers
 * both through small value types. Certificate::from_der copies the input once, and
 * parse_certificate then records views into that copy, which all copies of the Certificate share.
 * A thread-local memo, alive while a ParseMemo scope exists, lets from_der, p256_key_from_sec1 and
 * the signature checks reuse earlier results. Dates from both sources go through time_from_der, so
 * they follow the same rules.
 */
#include "vy_verify_witness/x509/x509.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "base/cursor.h"
#include "base/der.h"

namespace vy::x509 {

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, which puts the
// leap day last and keeps month lengths regular. For 1970-01-01: y becomes 1969, era 4, yoe 369,
// mp 10, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // The -399 makes the division round down for negative years, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (static_cast<int64_t>(m) + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Does no range checks; time_from_der validates the fields first. 1970-01-02 00:00:01 gives 1 *
// 86400 + 1 = 86401.
int64_t unix_from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second) {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

// A DER UTCTime (YYMMDDHHMMSSZ, years 1950-2049) or GeneralizedTime
// (YYYYMMDDHHMMSSZ) as Unix seconds; the forms certificates use.
std::optional<int64_t> time_from_der(const der::Tlv& t) {
  std::string_view text = as_chars(t.content);
  size_t year_digits = 0;
  if (t.tag == 0x17 && text.size() == 13) year_digits = 2;
  if (t.tag == 0x18 && text.size() == 15) year_digits = 4;
  // A zero year_digits means the tag and length fit neither form. Testing it first also keeps
  // back() away from an empty string.
  if (year_digits == 0 || text.back() != 'Z') return std::nullopt;
  // Every character before the Z must be a digit, which num relies on when it subtracts '0'.
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  auto num = [&](size_t pos, size_t len) {
    unsigned v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  int64_t year = num(0, year_digits);
  // Two-digit years split at 50: "49" is 2049 and "50" is 1950.
  if (year_digits == 2) year += year >= 50 ? 1900 : 2000;
  const size_t at = year_digits;
  const unsigned month = num(at, 2), day = num(at + 2, 2), hour = num(at + 4, 2), minute = num(at + 6, 2),
                 second = num(at + 8, 2);
  // February is listed with 29 days here; the leap test below rejects the 29th in common years. A
  // leap second (60) is refused.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  return unix_from_civil(year, month, day, hour, minute, second);
}

// An OpenSSL time (CRLs) through the same reader.
std::optional<int64_t> time_from_asn1(const ASN1_TIME* t) {
  if (!t) return std::nullopt;
  unsigned char* enc = nullptr;
  // With enc null, OpenSSL allocates the buffer. tlv points into it, so it is freed only after the
  // time has been read.
  int len = i2d_ASN1_TIME(t, &enc);
  if (len <= 0 || !enc) return std::nullopt;
  ByteCursor c(ByteView(enc, static_cast<size_t>(len)));
  der::Tlv tlv;
  std::optional<int64_t> out;
  if (der::read_tlv(c, &tlv) && c.empty()) out = time_from_der(tlv);
  OPENSSL_free(enc);
  return out;
}

}  // namespace

// Both bounds are inclusive.
bool unix_within(uint64_t now, int64_t from, int64_t to) {
  // `now` is unsigned; compare in a wider type so no bound wraps.
  __int128 n = now;
  return n >= from && n <= to;
}

namespace {

// Both views point into the Name's DER and are usable only while that buffer lives.
struct Attr {
  ByteView type;  // OID content
  uint8_t tag = 0;  // string type
  ByteView value;
};

bool attr_equal(const Attr& a, const Attr& b) {
  return a.tag == b.tag && std::ranges::equal(a.type, b.type) && std::ranges::equal(a.value, b.value);
}

// A Name's RDNs: SEQUENCE OF SET OF SEQUENCE { type OID, value }.
bool rdns_of(ByteView name_der, std::vector<std::vector<Attr>>* out) {
  ByteCursor outer(name_der);
  ByteView seq;
  if (!der::read_expect(outer, der::kSequence, &seq) || !outer.empty()) return false;
  ByteCursor c(seq);
  while (!c.empty()) {
    ByteView set;
    if (!der::read_expect(c, der::kSet, &set) || set.empty()) return false;
    ByteCursor sc(set);
    std::vector<Attr> rdn;
    while (!sc.empty()) {
      ByteView atv;
      if (!der::read_expect(sc, der::kSequence, &atv)) return false;
      ByteCursor ac(atv);
      Attr a;
      der::Tlv value;
      if (!der::read_expect(ac, der::kOid, &a.type) || !der::read_tlv(ac, &value) || !ac.empty()) return false;
      a.tag = value.tag;
      a.value = value.content;
      rdn.push_back(a);
    }
    out->push_back(std::move(rdn));
  }
  return true;
}

// Marking entries as used stops one attribute from matching twice: for {A, A} against {A, B} the
// second A finds no free partner, so the sets differ.
bool same_set(const std::vector<Attr>& a, const std::vector<Attr>& b) {
  if (a.size() != b.size()) return false;
  // Multiset equality; RDNs hold one or two attributes, so quadratic is fine.
  std::vector<bool> used(b.size(), false);
  for (const Attr& x : a) {
    bool found = false;
    for (size_t j = 0; j < b.size(); ++j) {
      if (!used[j] && attr_equal(x, b[j])) {
        used[j] = true;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

// RDN order matters, attribute order within an RDN does not. String types and bytes must match
// exactly, with no case folding. A name that does not parse equals nothing, not even itself.
bool names_equal(const Name& na, const Name& nb) {
  std::vector<std::vector<Attr>> ra, rb;
  if (!rdns_of(na.der_, &ra) || !rdns_of(nb.der_, &rb)) return false;
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); ++i)
    if (!same_set(ra[i], rb[i])) return false;
  return true;
}

// Decodes the first PEM block in the text and ignores whatever follows it.
std::optional<PemBlock> decode_pem_block(std::string_view text) {
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to call strlen, so
  // larger sizes must not reach the cast.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The three buffers are allocated only on success, so this early return has nothing to free.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  PemBlock b;
  b.label = name;
  b.data.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

// Looked up by linear scan over full bytes. Keys and passed signatures own copies of their bytes,
// so entries outlive the buffers they came from.
struct ParseMemo::State {
  std::vector<Certificate> certs;
  std::vector<std::pair<Bytes, std::shared_ptr<const p256::PublicKey>>> keys;
  // (issuer key, certificate DER) of signatures that verified.
  std::vector<std::pair<Bytes, Bytes>> passed;
};

namespace {
// One per thread, so no locking is needed, and a scope on one thread gives nothing to another.
thread_local ParseMemo::State* t_memo = nullptr;
}

// Only the outermost scope on a thread creates the memo; nested scopes share it and leave it alone
// on exit.
ParseMemo::ParseMemo() {
  if (!t_memo) {
    t_memo = new State;
    owner_ = true;
  }
}

ParseMemo::~ParseMemo() {
  if (owner_) {
    delete t_memo;
    t_memo = nullptr;
  }
}

// Must not be altered after parsing, because the views would dangle if the der buffer were
// reassigned.
struct Certificate::Parsed {
  Bytes der;
  // Views into `der`.
  ByteView tbs;
  // Without a leading sign zero, unlike the DER content.
  ByteView serial;
  ByteView issuer;
  ByteView subject;
  // Only the key bits of the SubjectPublicKeyInfo, without its algorithm; this is what
  // p256_key_from_sec1 takes.
  ByteView spki;
  ByteView signature;
  // Empty if the date is unreadable; that does not fail the parse, and the validity check rejects
  // it later.
  std::optional<int64_t> not_before;
  std::optional<int64_t> not_after;
  // Tells an absent extensions field from one that is present but empty.
  bool has_extensions = false;
  std::vector<Extension> extensions;
};

namespace {

// A whole TLV (tag, length and content) of the given tag.
bool read_whole(ByteCursor& c, uint8_t tag, ByteView* whole, ByteView* content) {
  const uint8_t* start = c.position();
  ByteView body;
  if (!der::read_expect(c, tag, &body)) return false;
  *whole = ByteView(start, static_cast<size_t>(c.position() - start));
  if (content) *content = body;
  return true;
}

// BIT STRING content after its unused-bits byte.
bool read_bits(ByteCursor& c, ByteView* out) {
  ByteView bits;
  if (!der::read_expect(c, der::kBitString, &bits) || bits.empty() || bits[0] > 7) return false;
  *out = bits.subspan(1);
  return true;
}

// Keeps duplicates and their order, so that the chain rules can decide what a repeated extension
// means.
bool read_extensions(ByteView explicit_content, std::vector<Extension>* out) {
  ByteCursor outer(explicit_content);
  ByteView seq;
  if (!der::read_expect(outer, der::kSequence, &seq) || !outer.empty()) return false;
  ByteCursor c(seq);
  while (!c.empty()) {
    ByteView body;
    if (!der::read_expect(c, der::kSequence, &body)) return false;
    ByteCursor e(body);
    Extension ext;
    if (!der::read_expect(e, der::kOid, &ext.oid)) return false;
    uint8_t tag = 0;
    // The critical flag is optional in the encoding, so the tag is peeked at before anything is
    // consumed. Any nonzero byte counts as true.
    if (e.peek_u8(&tag) && tag == der::kBoolean) {
      ByteView b;
      if (!der::read_expect(e, der::kBoolean, &b) || b.size() != 1) return false;
      ext.critical = b[0] != 0;
    }
    if (!der::read_expect(e, der::kOctetString, &ext.value) || !e.empty()) return false;
    out->push_back(ext);
  }
  return true;
}

// Certificate ::= SEQUENCE { TBSCertificate, AlgorithmIdentifier, BIT STRING };
// every element in DER, nothing after.
bool parse_certificate(Certificate::Parsed& p) {
  ByteCursor whole(p.der);
  ByteView cert;
  if (!der::read_expect(whole, der::kSequence, &cert) || !whole.empty()) return false;
  ByteCursor c(cert);
  ByteView tbs_body, alg, unused;
  if (!read_whole(c, der::kSequence, &p.tbs, &tbs_body) || !read_whole(c, der::kSequence, &alg, nullptr) ||
      !read_bits(c, &p.signature) || !c.empty())
    return false;

  ByteCursor t(tbs_body);
  uint8_t tag = 0;
  // The version may be absent. Its encoding is checked but the number is not kept.
  if (t.peek_u8(&tag) && tag == 0xa0) {  // [0] EXPLICIT version
    ByteView v;
    uint64_t version = 0;
    if (!der::read_expect(t, 0xa0, &v)) return false;
    ByteCursor vc(v);
    if (!der::read_uint(vc, 2, &version) || !vc.empty()) return false;
  }
  ByteView serial;
  if (!der::read_expect(t, der::kInteger, &serial) || serial.empty()) return false;
  // The magnitude, as revocation lists are matched by it.
  p.serial = serial.size() > 1 && serial[0] == 0 ? serial.subspan(1) : serial;
  ByteView validity, spki;
  if (!read_whole(t, der::kSequence, &alg, nullptr) || !read_whole(t, der::kSequence, &p.issuer, nullptr) ||
      !der::read_expect(t, der::kSequence, &validity) || !read_whole(t, der::kSequence, &p.subject, nullptr) ||
      !der::read_expect(t, der::kSequence, &spki))
    return false;
  ByteCursor vc(validity);
  der::Tlv nb, na;
  if (!der::read_tlv(vc, &nb) || !der::read_tlv(vc, &na) || !vc.empty()) return false;
  p.not_before = time_from_der(nb);
  p.not_after = time_from_der(na);
  ByteCursor sc(spki);
  if (!der::read_expect(sc, der::kSequence, &alg) || !read_bits(sc, &p.spki) || !sc.empty()) return false;
  // Optional issuer and subject unique identifiers, then extensions.
  for (uint8_t id : {uint8_t{1}, uint8_t{2}}) {
    if (t.peek_u8(&tag) && (tag == (0x80 | id) || tag == (0xa0 | id))) {
      der::Tlv skip;
      if (!der::read_tlv(t, &skip)) return false;
    }
  }
  if (t.peek_u8(&tag) && tag == 0xa3) {
    ByteView exts;
    if (!der::read_expect(t, 0xa3, &exts) || !read_extensions(exts, &p.extensions)) return false;
    p.has_extensions = true;
  }
  (void)unused;
  // Leftover bytes in the TBS make the certificate invalid.
  return t.empty();
}

}  // namespace

// A memo hit returns a copy sharing the earlier parse. Failed parses are not remembered, so bad
// input is parsed again each time.
std::optional<Certificate> Certificate::from_der(ByteView der) {
  if (t_memo) {
    for (const auto& c : t_memo->certs)
      if (std::ranges::equal(c.der(), der)) return c;
  }
  auto p = std::make_shared<Parsed>();
  // The copy comes before parsing so that the views refer to memory the certificate owns, and the
  // caller may drop its buffer afterwards.
  p->der.assign(der.begin(), der.end());
  if (!parse_certificate(*p)) return std::nullopt;
  Certificate c;
  c.p_ = std::move(p);
  if (t_memo) t_memo->certs.push_back(c);
  return c;
}

std::shared_ptr<const p256::PublicKey> p256_key_from_sec1(ByteView sec1) {
  if (t_memo) {
    for (const auto& [bytes, key] : t_memo->keys)
      if (std::ranges::equal(bytes, sec1)) return key;
  }
  // Starts out as an error, so input of any other length or prefix ends up as nullptr.
  std::expected<p256::PublicKey, std::string> key = std::unexpected(std::string());
  // The uncompressed form is 0x04 followed by 64 bytes of X and Y, and the prefix is stripped. The
  // 33-byte compressed form keeps its prefix, which selects Y.
  if (sec1.size() == 65 && sec1[0] == 0x04) {
    key = p256::PublicKey::from_raw_xy(sec1.subspan(1));
  } else if (sec1.size() == 33) {
    key = p256::PublicKey::from_compressed(sec1);
  }
  std::shared_ptr<const p256::PublicKey> out;
  if (key) out = std::make_shared<const p256::PublicKey>(std::move(*key));
  // Invalid encodings are remembered too, as nullptr.
  if (t_memo) t_memo->keys.emplace_back(Bytes(sec1.begin(), sec1.end()), out);
  return out;
}

// Matches on the issuer key as well as the certificate, because a pass under one key says nothing
// about another.
bool memo_signature_passed(const Certificate& cert, ByteView issuer_key) {
  if (!t_memo) return false;
  for (const auto& [key, der] : t_memo->passed)
    if (std::ranges::equal(key, issuer_key) && std::ranges::equal(der, cert.der())) return true;
  return false;
}

// Call only after a successful verification: the entry is trusted without a further check for the
// rest of the scope.
void memo_record_signature(const Certificate& cert, ByteView issuer_key) {
  if (t_memo)
    t_memo->passed.emplace_back(Bytes(issuer_key.begin(), issuer_key.end()),
                                Bytes(cert.der().begin(), cert.der().end()));
}

std::optional<Certificate> Certificate::from_pem(std::string_view pem) {
  auto block = decode_pem_block(pem);
  if (!block || (block->label != "CERTIFICATE" && block->label != "X509 CERTIFICATE")) return std::nullopt;
  // The decoded block is a local, which is fine because from_der keeps its own copy.
  return from_der(block->data);
}

namespace {
// A default-constructed certificate reads as empty everywhere.
const Certificate::Parsed& view(const std::shared_ptr<const Certificate::Parsed>& p) {
  // Static, so views and references handed out for an empty certificate stay valid.
  static const Certificate::Parsed empty{};
  return p ? *p : empty;
}
}  // namespace

ByteView Certificate::der() const { return view(p_).der; }
std::optional<int64_t> Certificate::not_before() const { return view(p_).not_before; }
std::optional<int64_t> Certificate::not_after() const { return view(p_).not_after; }
ByteView Certificate::spki_bytes() const { return view(p_).spki; }
std::optional<Bytes> Certificate::tbs_der() const {
  // Unlike the other accessors this reports emptiness as nullopt, which check_signed_by turns into
  // a TbsEncoding fault.
  if (!p_) return std::nullopt;
  return Bytes(p_->tbs.begin(), p_->tbs.end());
}
ByteView Certificate::signature() const { return view(p_).signature; }
Name Certificate::subject() const { return Name(view(p_).subject); }
Name Certificate::issuer() const { return Name(view(p_).issuer); }
ByteView Certificate::serial() const { return view(p_).serial; }
bool Certificate::has_extensions() const { return view(p_).has_extensions; }
const std::vector<Extension>& Certificate::extensions() const { return view(p_).extensions; }

std::optional<Crl> Crl::from_der(ByteView der) {
  if (der.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  const unsigned char* p = der.data();
  X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return std::nullopt;
  Crl crl;
  // Ownership passes to crl before the remaining checks, so their early returns free the OpenSSL
  // object.
  crl.c_.reset(c);
  // d2i advances p past what it consumed; anything short of the end means trailing bytes.
  if (p != der.data() + der.size()) return std::nullopt;
  const unsigned char* name = nullptr;
  size_t name_len = 0;
  if (X509_NAME_get0_der(X509_CRL_get_issuer(c), &name, &name_len) != 1) return std::nullopt;
  // A view into memory held by the OpenSSL object, valid as long as that object lives.
  crl.issuer_der_ = ByteView(name, name_len);
  return crl;
}

Name Crl::issuer() const { return Name(issuer_der_); }
std::optional<int64_t> Crl::this_update() const { return time_from_asn1(X509_CRL_get0_lastUpdate(c_.get())); }
// Separates an absent nextUpdate from an unreadable one, since next_update returns nullopt for
// both.
bool Crl::has_next_update() const { return X509_CRL_get0_nextUpdate(c_.get()) != nullptr; }
std::optional<int64_t> Crl::next_update() const { return time_from_asn1(X509_CRL_get0_nextUpdate(c_.get())); }

std::optional<Bytes> Crl::tbs_der() const {
  unsigned char* out = nullptr;
  // Encodes the TBS part again from its current fields; OpenSSL allocates the buffer, which is
  // copied and then freed.
  int len = i2d_re_X509_CRL_tbs(c_.get(), &out);
  if (len <= 0 || !out) return std::nullopt;
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

ByteView Crl::signature() const {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_CRL_get0_signature(c_.get(), &sig, nullptr);
  if (!sig) return {};
  // Points into the CRL and must not outlive it.
  return {ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig))};
}

// Expects the magnitude form that Certificate::serial returns, as OpenSSL also stores integers
// without the sign zero. A CRL with no revoked entries lists nothing.
bool Crl::lists_serial(ByteView serial) const {
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(c_.get());
  if (!revoked) return false;
  int n = sk_X509_REVOKED_num(revoked);
  for (int i = 0; i < n; ++i) {
    const ASN1_INTEGER* s = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i));
    if (!s) continue;
    size_t len = static_cast<size_t>(ASN1_STRING_length(s));
    if (len == serial.size() && std::memcmp(ASN1_STRING_get0_data(s), serial.data(), len) == 0) return true;
  }
  return false;
}

// Returns certificates in text order and ignores text outside the blocks. One bad block fails the
// whole scan. The errors are string literals, so the returned views stay valid.
std::expected<std::vector<Certificate>, std::string_view> scan_pem_chain(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  static constexpr std::string_view kEmpty = "empty PEM certificate chain";
  // The BEGIN marker is 27 characters long, so 26 or fewer cannot hold one; the loop condition
  // applies the same limit to the remainder.
  if (text.size() <= 26) return std::unexpected(kEmpty);
  std::vector<Certificate> out;
  size_t pos = 0;
  while (text.size() - pos > 26) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t end = text.find(kEnd, begin);
    if (end == std::string_view::npos) return std::unexpected("unterminated PEM certificate block");
    size_t stop = end + kEnd.size();
    // Each block is cut out with its own markers, so the PEM decoder cannot run on into the next
    // one.
    auto cert = Certificate::from_pem(text.substr(begin, stop - begin));
    if (!cert) return std::unexpected("malformed X.509 PEM certificate");
    out.push_back(std::move(*cert));
    // Resuming after the END marker guarantees progress and keeps pos within the text, so the
    // subtraction in the loop condition cannot wrap.
    pos = stop;
  }
  if (out.empty()) return std::unexpected(kEmpty);
  return out;
}

}  // namespace vy::x509
