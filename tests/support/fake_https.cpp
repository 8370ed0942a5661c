/*
 * Makes a test CA and three server certificates once per process, and serves HTTPS on a loopback
 * port where each accepted connection gets its own thread running one handshake, one request and
 * one answer. The answer comes from a scripted queue or, when the queue is empty, from an
 * in-memory object store keyed by target. Every piece of shared state (queue, store, recorded
 * requests, counters, open descriptors, stop flag) is guarded by mutex_. The condition variable
 * changed_ wakes request waiters and the delay and hold waits of connection threads. The
 * destructor sets the stop flag, shuts down every open connection, then joins the accept thread
 * before the connection threads.
 */
#include "support/fake_https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/http_head.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::testing {

namespace {

// Every setup failure becomes an exception tagged with the fake's name, so a test that throws
// shows which helper could not start.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("fake https: ") + what); }

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A P-256 EC key; a null result from EVP_EC_gen is turned into an exception rather than returned.
Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a key");
  return key;
}

// The context names both issuer and subject, so "keyid:always" can copy the issuer's subject key
// identifier; the local extension is freed once it has been added.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) fail("cannot add an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (issuer: `issuer`, or itself).
Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san) {
  // One counter for the whole process gives each certificate its own serial; Material builds them
  // in order, so the CA gets 1, trusted 2, other_host 3 and self_signed 4.
  static long serial = 1;
  Cert cert(X509_new());
  X509* c = cert.get();
  // Version value 2 is X.509 v3, the version that carries the extensions added below.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from one hour ago until seven days ahead, so a client clock a little behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vorlent tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate issues itself: its own subject becomes the issuer name, and it
  // acts as its own signer for the key identifiers.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // The subject key identifier must come first: for a self-issued certificate, "keyid:always"
  // reads it from this same certificate as its signer.
  add_ext(c, signer, NID_subject_key_identifier, "hash");
  add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
  }
  if (san) add_ext(c, signer, NID_subject_alt_name, san);
  // For the CA and the self-signed leaf, `issuer_key` is the certificate's own key; for the other
  // leaves it is the CA's key.
  if (!X509_sign(c, issuer_key, EVP_sha256())) fail("cannot sign a certificate");
  return cert;
}

// The test CA and the server certificates, made once per process.
struct Material {
  vorlent::test::TempDir dir;
  std::filesystem::path ca_file;
  Key ca_key, server_key;
  Cert ca, trusted, other_host, self_signed;

  // All three server certificates share server_key, so the one private key loaded into the context
  // matches whichever certificate is chosen.
  Material() {
    ca_key = new_key();
    server_key = new_key();
    ca = new_cert(ca_key.get(), "Vorlent Test CA", nullptr, ca_key.get(), true, nullptr);
    const char* local = "DNS:localhost,IP:127.0.0.1,IP:::1";
    trusted = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, local);
    other_host = new_cert(server_key.get(), "other.invalid", ca.get(), ca_key.get(), false, "DNS:other.invalid");
    self_signed = new_cert(server_key.get(), "localhost", nullptr, server_key.get(), false, local);
    ca_file = dir / "test-ca.pem";
    FILE* f = std::fopen(ca_file.c_str(), "w");
    if (!f) fail("cannot write the CA file");
    const bool written = PEM_write_X509(f, ca.get()) == 1;
    std::fclose(f);
    if (!written) fail("cannot write the CA file");
  }
};

// A function-local static is built on the first call, with thread-safe initialisation, and lives
// until the process exits, together with its temporary directory.
Material& material() {
  static Material m;
  return m;
}

// Statuses missing from this table get the phrase "Scripted".
std::string standard_reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Scripted";
  }
}

// Reads until `pred(data)` holds; false when the peer closes or fails.
template <class Pred>
bool read_until(SSL* ssl, std::string& data, Pred pred) {
  // SSL_read returns n <= 0 when the peer closes, on an error, or when the 10 s receive timeout
  // set in handle expires; each of these ends the loop with false.
  char buf[16384];
  while (!pred(data)) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    // Each write is capped at 1 MiB so the length always fits the int that SSL_write takes.
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Only forward-declared in the header, so the header does not need OpenSSL; the context is freed
// when the FakeHttps is destroyed.
struct FakeHttps::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

const std::filesystem::path& FakeHttps::ca_file() { return material().ca_file; }

// The third argument 1 overwrites any SSL_CERT_FILE already in the environment.
void FakeHttps::trust_test_ca() { ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1); }

FakeHttps::FakeHttps(Certificate certificate) : tls_(std::make_unique<Tls>()) {
  // A write to a client that went away fails instead of ending the test process (the
  // executable ignores SIGPIPE the same way).
  std::signal(SIGPIPE, SIG_IGN);
  Material& m = material();
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx) fail("cannot make a TLS context");
  X509* cert = certificate == Certificate::Trusted     ? m.trusted.get()
               : certificate == Certificate::OtherHost ? m.other_host.get()
                                                       : m.self_signed.get();
  if (SSL_CTX_use_certificate(tls_->ctx, cert) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, m.server_key.get()) != 1) {
    fail("cannot load the server certificate");
  }
  // CA-issued certificates send the CA along in the handshake; the self-signed one is sent alone.
  if (certificate != Certificate::SelfSigned) SSL_CTX_add1_chain_cert(tls_->ctx, m.ca.get());

  // The zeroed address asks for port 0, so the kernel picks a free port, and getsockname reads
  // that port back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // The accept thread starts last, once the listener and the TLS context are ready.
  thread_ = std::thread([this] { serve(); });
}

// Shutting descriptors down under the lock wakes threads blocked in SSL reads; notify_all wakes
// the ones in pause or hold.
FakeHttps::~FakeHttps() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes connection threads blocked in a read or a write.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  thread_.join();
  // Threads are added only by serve, so after serve has been joined this loop sees every
  // connection thread.
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string FakeHttps::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string FakeHttps::localhost_url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

// Replaces the whole queue; answers left over from an earlier script are dropped.
void FakeHttps::script(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  answers_.assign(answers.begin(), answers.end());
}

void FakeHttps::put_object(const std::string& target, std::string bytes) {
  std::lock_guard lock(mutex_);
  objects_[target] = std::move(bytes);
}

std::optional<std::string> FakeHttps::object(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(target);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeHttps::Request> FakeHttps::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeHttps::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

int FakeHttps::failed_handshakes() const {
  std::lock_guard lock(mutex_);
  return failed_handshakes_;
}

// A 50 ms poll lets a stop be noticed quickly; accept and open_fds_ registration happen under the
// same lock that checks stopping_, so the destructor shuts down every fd accepted before it ran.
void FakeHttps::serve() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (r <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

// Returns false as soon as stopping_ is set, which lets a delayed answer be given up during
// teardown.
bool FakeHttps::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeHttps::hold() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_; });
}

// A scripted answer is always taken first; the store answers only after the script is used up, and
// any other method gets 404.
FakeHttps::Answer FakeHttps::next_answer(const Request& req) {
  std::lock_guard lock(mutex_);
  if (!answers_.empty()) {
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  if (req.method == "PUT") {
    objects_[req.target] = req.body;
    return Answer::with(200);
  }
  if (req.method == "GET") {
    auto it = objects_.find(req.target);
    if (it != objects_.end()) return Answer::with(200, it->second);
  }
  return Answer::with(404);
}

// One connection: the handshake, one request, one answer, closed.
void FakeHttps::handle(int fd) {
  // A client that stops in the middle never holds the thread for long.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  // The fd is removed from open_fds_ before it is closed, under the lock, so the destructor never
  // shuts down a descriptor number that was already released.
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    {
      std::lock_guard lock(mutex_);
      ++failed_handshakes_;
    }
    finish();
    return;
  }

  std::string data;
  if (!read_until(ssl, data, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; })) {
    finish();
    return;
  }
  const auto head_end = data.find("\r\n\r\n");
  RequestHead head = parse_request_head(data, head_end);
  Request req;
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.header_lines = std::move(head.lines);
  req.headers = std::move(head.headers);
  const std::uint64_t length = head.content_length;

  // The answer is chosen when the head is in, so that it may come before the body.
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    // Only an early answer at the front of the queue is taken here; any other answer stays queued
    // until the body is in, so answers keep the order requests complete in.
    if (!answers_.empty() && answers_.front().before_body) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  const bool early = answer.before_body;
  if (!early) {
    // The result is not checked: if the client stops early, substr keeps only the body bytes that
    // arrived.
    read_until(ssl, data, [&](const std::string& d) { return d.size() >= head_end + 4 + length; });
    req.body = data.substr(head_end + 4, length);
    answer = next_answer(req);
  } else {
    // Early answers take as body whatever came in the same reads as the head, possibly nothing.
    req.body = data.substr(head_end + 4);
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  changed_.notify_all();

  if (answer.delay.count() > 0 && !pause(answer.delay)) {
    finish();
    return;
  }
  if (answer.silent) {
    hold();
    finish();
    return;
  }
  const std::string reason = answer.reason.empty() ? standard_reason(answer.status) : answer.reason;
  // Example: declared_length 100 with a 10-byte body sends Content-Length: 100 and 10 bytes, then
  // holds the connection unless close_short is set.
  const std::uint64_t declared = answer.declared_length.value_or(answer.body.size());
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason +
                      "\r\nContent-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n";
  bool sent = write_all(ssl, reply);
  if (sent && answer.body_delay.count() > 0 && !pause(answer.body_delay)) {
    finish();
    return;
  }
  if (sent && write_all(ssl, answer.body)) {
    if (declared > answer.body.size() && !answer.close_short) {
      hold();
    } else if (early) {
      // As web servers do, the rest of the request is read and dropped before the close, so
      // that the client's unread answer is not lost to a reset.
      std::string rest;
      // The predicate never holds, so this reads until the client closes, an error occurs, or the
      // 10 s receive timeout ends it.
      read_until(ssl, rest, [](const std::string&) { return false; });
    } else {
      // Sends a TLS close_notify before the descriptor is closed in finish.
      SSL_shutdown(ssl);
    }
  }
  finish();
}

}  // namespace vorlent::testing
