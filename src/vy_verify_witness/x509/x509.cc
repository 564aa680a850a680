#include "vy_verify_witness/x509/x509.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace vy::x509 {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (static_cast<int64_t>(m) + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t unix_from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second) {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {
// An ASN.1 time as Unix seconds.
std::optional<int64_t> asn1_time_to_unix(const ASN1_TIME* t) {
  if (!t) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return unix_from_civil(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                         static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                         static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
}
}  // namespace

bool unix_within(uint64_t now, int64_t from, int64_t to) {
  // `now` is unsigned; compare in a wider type so no bound wraps.
  __int128 n = now;
  return n >= from && n <= to;
}

namespace {

struct Attr {
  const ASN1_OBJECT* type;
  const ASN1_STRING* value;
};

bool attr_equal(const Attr& a, const Attr& b) {
  if (OBJ_cmp(a.type, b.type) != 0) return false;
  if (ASN1_STRING_type(a.value) != ASN1_STRING_type(b.value)) return false;
  int la = ASN1_STRING_length(a.value), lb = ASN1_STRING_length(b.value);
  return la == lb && std::memcmp(ASN1_STRING_get0_data(a.value), ASN1_STRING_get0_data(b.value),
                                 static_cast<size_t>(la)) == 0;
}

// Groups a Name's entries into RDNs (entries sharing a set index).
std::vector<std::vector<Attr>> rdns_of(const X509_NAME* n) {
  std::vector<std::vector<Attr>> out;
  int count = X509_NAME_entry_count(n);
  int last_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
    int set = X509_NAME_ENTRY_set(e);
    if (out.empty() || set != last_set) out.emplace_back();
    last_set = set;
    out.back().push_back({X509_NAME_ENTRY_get_object(e), X509_NAME_ENTRY_get_data(e)});
  }
  return out;
}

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

bool names_equal(const Name& na, const Name& nb) {
  const X509_NAME* a = na.n_;
  const X509_NAME* b = nb.n_;
  if (!a || !b) return false;
  auto ra = rdns_of(a), rb = rdns_of(b);
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); ++i)
    if (!same_set(ra[i], rb[i])) return false;
  return true;
}

std::optional<PemBlock> decode_pem_block(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  PemBlock b;
  b.label = name;
  b.data.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

struct ParseMemo::State {
  std::vector<Certificate> certs;
  std::vector<std::pair<Bytes, std::shared_ptr<const p256::PublicKey>>> keys;
  // (issuer key, certificate DER) of signatures that verified.
  std::vector<std::pair<Bytes, Bytes>> passed;
};

namespace {
thread_local ParseMemo::State* t_memo = nullptr;
}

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

Certificate::Certificate(const Certificate& o) : der_(o.der_) {
  if (o.x_ && X509_up_ref(o.x_.get()) == 1) x_.reset(o.x_.get());
}

Certificate& Certificate::operator=(const Certificate& o) {
  if (this != &o) *this = Certificate(o);
  return *this;
}

std::optional<Certificate> Certificate::from_der(ByteView der) {
  if (der.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  if (t_memo) {
    for (const auto& c : t_memo->certs)
      if (std::ranges::equal(c.der_, der)) return c;
  }
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return std::nullopt;
  Certificate c;
  c.x_.reset(x);
  if (p != der.data() + der.size()) return std::nullopt;
  c.der_.assign(der.begin(), der.end());
  if (t_memo) t_memo->certs.push_back(c);
  return c;
}

std::shared_ptr<const p256::PublicKey> p256_key_from_sec1(ByteView sec1) {
  if (t_memo) {
    for (const auto& [bytes, key] : t_memo->keys)
      if (std::ranges::equal(bytes, sec1)) return key;
  }
  std::expected<p256::PublicKey, std::string> key = std::unexpected(std::string());
  if (t_memo) {
    // A certificate carrying these bytes already has them decoded into an
    // EVP key; taking it over skips a second, costlier key import.
    for (const auto& c : t_memo->certs) {
      if (!std::ranges::equal(c.spki_bytes(), sec1)) continue;
      EVP_PKEY* pk = X509_get0_pubkey(c.x_.get());
      if (pk && EVP_PKEY_up_ref(pk) == 1) key = p256::PublicKey::from_evp(ossl::EvpPkey(pk));
      break;
    }
  }
  if (key) {
  } else if (sec1.size() == 65 && sec1[0] == 0x04) {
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

bool memo_signature_passed(const Certificate& cert, ByteView issuer_key) {
  if (!t_memo) return false;
  for (const auto& [key, der] : t_memo->passed)
    if (std::ranges::equal(key, issuer_key) && std::ranges::equal(der, cert.der())) return true;
  return false;
}

void memo_record_signature(const Certificate& cert, ByteView issuer_key) {
  if (t_memo) t_memo->passed.emplace_back(Bytes(issuer_key.begin(), issuer_key.end()),
                                Bytes(cert.der().begin(), cert.der().end()));
}

std::optional<Certificate> Certificate::from_pem(std::string_view pem) {
  auto block = decode_pem_block(pem);
  if (!block || (block->label != "CERTIFICATE" && block->label != "X509 CERTIFICATE")) return std::nullopt;
  return from_der(block->data);
}

std::optional<int64_t> Certificate::not_before() const { return asn1_time_to_unix(X509_get0_notBefore(x_.get())); }
std::optional<int64_t> Certificate::not_after() const { return asn1_time_to_unix(X509_get0_notAfter(x_.get())); }

ByteView Certificate::spki_bytes() const {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x_.get());
  if (!bits) return {};
  return {ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits))};
}

std::optional<Bytes> Certificate::tbs_der() const {
  unsigned char* out = nullptr;
  int len = i2d_re_X509_tbs(x_.get(), &out);
  if (len <= 0 || !out) return std::nullopt;
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

ByteView Certificate::signature() const {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x_.get());
  if (!sig) return {};
  return {ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig))};
}

Name Certificate::subject() const { return Name(X509_get_subject_name(x_.get())); }
Name Certificate::issuer() const { return Name(X509_get_issuer_name(x_.get())); }

ByteView Certificate::serial() const {
  const ASN1_INTEGER* s = X509_get0_serialNumber(x_.get());
  if (!s) return {};
  return {ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s))};
}

bool Certificate::has_extensions() const { return X509_get0_extensions(x_.get()) != nullptr; }

std::vector<Extension> Certificate::extensions() const {
  std::vector<Extension> out;
  int n = X509_get_ext_count(x_.get());
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* e = X509_get_ext(x_.get(), i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(e);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    Extension ext;
    ext.oid = {OBJ_get0_data(obj), OBJ_length(obj)};
    ext.value = {ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v))};
    ext.critical = X509_EXTENSION_get_critical(e) == 1;
    out.push_back(ext);
  }
  return out;
}

std::optional<Crl> Crl::from_der(ByteView der) {
  if (der.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  const unsigned char* p = der.data();
  X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return std::nullopt;
  Crl crl;
  crl.c_.reset(c);
  if (p != der.data() + der.size()) return std::nullopt;
  return crl;
}

Name Crl::issuer() const { return Name(X509_CRL_get_issuer(c_.get())); }
std::optional<int64_t> Crl::this_update() const { return asn1_time_to_unix(X509_CRL_get0_lastUpdate(c_.get())); }
bool Crl::has_next_update() const { return X509_CRL_get0_nextUpdate(c_.get()) != nullptr; }
std::optional<int64_t> Crl::next_update() const { return asn1_time_to_unix(X509_CRL_get0_nextUpdate(c_.get())); }

std::optional<Bytes> Crl::tbs_der() const {
  unsigned char* out = nullptr;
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
  return {ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig))};
}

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

std::expected<std::vector<Certificate>, std::string_view> scan_pem_chain(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  static constexpr std::string_view kEmpty = "empty PEM certificate chain";
  if (text.size() <= 26) return std::unexpected(kEmpty);
  std::vector<Certificate> out;
  size_t pos = 0;
  while (text.size() - pos > 26) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t end = text.find(kEnd, begin);
    if (end == std::string_view::npos) return std::unexpected("unterminated PEM certificate block");
    size_t stop = end + kEnd.size();
    auto cert = Certificate::from_pem(text.substr(begin, stop - begin));
    if (!cert) return std::unexpected("malformed X.509 PEM certificate");
    out.push_back(std::move(*cert));
    pos = stop;
  }
  if (out.empty()) return std::unexpected(kEmpty);
  return out;
}

}  // namespace vy::x509
