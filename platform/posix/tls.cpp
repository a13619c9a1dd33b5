// TLS sessions with OpenSSL, as a client over a connected socket.
//
// The socket is non-blocking while a session lives on it (its mode is put
// back when the session ends) and every call waits with poll, so a wait can
// be bounded and cancelled.  The bytes go through a BIO of our
// own that sends with MSG_NOSIGNAL: a host that has gone away is an error
// of the call, never a signal to the process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/raw.h"
#include "platform/wait_limit.h"

struct zw::plat::TlsSessionImpl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  // The socket's file status flags to put back when the session ends: it is
  // non-blocking while the session lives (-1: it was already).
  int restoreFlags = -1;
  // What the host sent during the handshake, seen by the message callback.
  bool sawServerHello = false;
  int alertReceived = -1;  // the description of an alert the host sent
  std::uint64_t bytesRead = 0;
  unsigned char firstBytes[2] = {};  // the first two bytes the host sent
};

namespace zw::plat {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 100;
constexpr int kAlertHandshakeFailure = 40;
constexpr int kAlertProtocolVersion = 70;
constexpr int kAlertInsufficientSecurity = 71;

// errno to its WSA code, for the few a session meets.
int wsaFromErrno(int e) {
  switch (e) {
    case ECONNRESET: return kWsaEconnreset;
    case EPIPE: return kWsaEshutdown;
    case ECONNABORTED: return kWsaEconnaborted;
    case ETIMEDOUT: return kWsaEtimedout;
    case ENOTCONN: return kWsaEnotconn;
    case EBADF: case ENOTSOCK: return kWsaEnotsock;
    case ENOMEM: case ENOBUFS: return kWsaEnobufs;
    case EAGAIN: return kWsaEwouldblock;
    case EHOSTUNREACH: return kWsaEhostunreach;
    case ENETDOWN: return kWsaEnetdown;
    default: return kWsaEnetreset;
  }
}

int fail(int wsaError) {
  WSASetLastError(wsaError);
  return kSocketError;
}

// --- the BIO over the socket ----------------------------------------------

int bioWrite(BIO* bio, const char* data, int length) {
  auto* session = static_cast<TlsSessionImpl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(session->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* buffer, int length) {
  auto* session = static_cast<TlsSessionImpl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(session->fd, buffer, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  if (n > 0) {
    for (ssize_t i = 0; i < n && session->bytesRead + i < 2; ++i)
      session->firstBytes[session->bytesRead + i] = static_cast<unsigned char>(buffer[i]);
    session->bytesRead += static_cast<std::uint64_t>(n);
  }
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// What the library keeps of OpenSSL between handshakes (this method and the
// client contexts below) is released at the library's unload or the
// process's end by one handler, registered once OpenSSL is in use and so
// after OpenSSL's own: it runs first, while OpenSSL still works (a static
// destructor would run after OpenSSL had cleaned up at exit).  atexit in a
// shared library runs at its unload too.
void releaseKept();
void releaseWhenDone() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // OpenSSL's handler first (it registers it when it starts), then ours.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(releaseKept);
  });
}

std::atomic<BIO_METHOD*> gSocketMethod{nullptr};

// Null once released (a handshake then fails plainly).
BIO_METHOD* socketMethod() {
  static std::once_flag made;
  std::call_once(made, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelwire socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      releaseWhenDone();
    }
    gSocketMethod.store(m);
  });
  return gSocketMethod.load();
}

// --- waiting ------------------------------------------------------------

// Waits until the socket can do what OpenSSL asked for (sslError is
// SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE).
Wait waitFor(int fd, int sslError, const Limit& limit, const TlsSettings* settings) {
  for (;;) {
    int ms = limit.leftMs();
    if (!limit.forever && ms == 0) return Wait::timedOut;
    if (settings && settings->cancelled && (ms < 0 || ms > kSliceMs)) ms = kSliceMs;
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int ready = ::poll(&p, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      WSASetLastError(wsaFromErrno(errno));
      return Wait::failed;
    }
    if (ready > 0) return Wait::ready;
    if (settings && settings->cancelled && settings->cancelled(settings->context))
      return Wait::cancelled;
  }
}

// --- the handshake ------------------------------------------------------

void onMessage(int writing, int, int contentType, const void* data, size_t length, SSL*,
               void* arg) {
  auto* session = static_cast<TlsSessionImpl*>(arg);
  if (writing) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (contentType == SSL3_RT_HANDSHAKE && length > 0 && bytes[0] == SSL3_MT_SERVER_HELLO)
    session->sawServerHello = true;
  if (contentType == SSL3_RT_ALERT && length >= 2) session->alertReceived = bytes[1];
}

void freeSession(TlsSessionImpl* session) {
  if (session->restoreFlags >= 0) ::fcntl(session->fd, F_SETFL, session->restoreFlags);
  if (session->ssl) SSL_free(session->ssl);
  if (session->ctx) SSL_CTX_free(session->ctx);
  delete session;
}

std::string lastLibraryError() {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool isAddress(const char* name) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, name, buffer) == 1 || ::inet_pton(AF_INET6, name, buffer) == 1;
}

// Why a handshake failed, from the verification result, what the host sent
// and what the library said.
void judgeFailure(TlsSessionImpl* session, TlsOutcome* outcome) {
  const long verify = SSL_get_verify_result(session->ssl);
  const unsigned long code = ERR_peek_last_error();
  outcome->detail = lastLibraryError();
  if (verify != X509_V_OK &&
      ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    outcome->detail = X509_verify_cert_error_string(verify);
    switch (verify) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        outcome->failure = TlsFailure::nameMismatch;
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        outcome->failure = TlsFailure::expired;
        break;
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_CERT_UNTRUSTED:
        outcome->failure = TlsFailure::untrustedIssuer;
        break;
      default:
        outcome->failure = TlsFailure::badCertificate;
        break;
    }
    return;
  }
  if (session->alertReceived >= 0) {
    const int alert = session->alertReceived;
    outcome->failure = alert == kAlertProtocolVersion || alert == kAlertHandshakeFailure ||
                               alert == kAlertInsufficientSecurity
                           ? TlsFailure::protocolRefused
                           : TlsFailure::other;
    if (outcome->detail.empty())
      outcome->detail = std::string("alert ") + SSL_alert_desc_string_long(alert);
    return;
  }
  const int reason = ERR_GET_REASON(code);
  const bool endOfStream = reason == SSL_R_UNEXPECTED_EOF_WHILE_READING || code == 0;
  if (!session->sawServerHello) {
    // A host that ended the stream inside its first record (a handshake or
    // alert record of version 3.x) spoke TLS and then went away; anything
    // else before a server hello is not TLS.
    const unsigned char* first = session->firstBytes;
    const bool tlsRecord = (first[0] == SSL3_RT_HANDSHAKE || first[0] == SSL3_RT_ALERT) &&
                           (session->bytesRead < 2 || first[1] == 3);
    if (session->bytesRead == 0 || (tlsRecord && endOfStream)) {
      outcome->failure = TlsFailure::closed;
      outcome->detail = "the host closed the connection";
    } else {
      outcome->failure = TlsFailure::notTls;
    }
    return;
  }
  if (endOfStream) {
    outcome->failure = TlsFailure::closed;
    outcome->detail = "the host closed the connection";
    return;
  }
  if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_NO_PROTOCOLS_AVAILABLE ||
      reason == SSL_R_WRONG_SSL_VERSION || reason == SSL_R_VERSION_TOO_LOW ||
      reason == SSL_R_NO_SHARED_CIPHER || reason == SSL_R_NO_CIPHERS_AVAILABLE) {
    outcome->failure = TlsFailure::protocolRefused;
    return;
  }
  outcome->failure = TlsFailure::other;
}

std::string subjectOf(X509* certificate) {
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return "";
  X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  std::string text(data ? data : "", data ? static_cast<std::size_t>(length) : 0);
  BIO_free(out);
  return text;
}

std::string expiryOf(X509* certificate) {
  std::tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) != 1) return "";
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  return text;
}

bool fail(TlsOutcome* outcome, TlsFailure failure, std::string detail, int wsaError) {
  outcome->failure = failure;
  outcome->detail = std::move(detail);
  WSASetLastError(wsaError);
  return false;
}

// The whole of a file, or false when it cannot be read.
bool readWhole(const char* path, std::string* out) {
  out->clear();
  FILE* f = std::fopen(path, "rbe");
  if (!f) return false;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Client contexts kept between handshakes.  Making a context and reading
// the trusted certificates into it costs more than the client's part of a
// handshake; a context is kept for one trust file and lowest version, and
// used again only while the file holds exactly the bytes it was made from
// (a changed file, however it was changed, makes a new one).  Released
// with the socket method.
class ContextCache {
 public:
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) SSL_CTX_free(e.ctx);
    entries_.clear();
  }
  // A context of the caller's own (one reference), or null with *outcome set.
  SSL_CTX* get(const TlsSettings& settings, TlsOutcome* outcome) {
    const bool ownTrust = settings.caFile && *settings.caFile;
    const int lowest = settings.minVersion >= kTlsVersion13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    // The platform's store is its file (which the environment may name)
    // and its folder, which is looked up at each verification anyway.
    const char* variable = ::secure_getenv(X509_get_default_cert_file_env());
    const std::string file = ownTrust ? settings.caFile
                             : variable ? variable
                                        : X509_get_default_cert_file();
    std::string bytes;
    const bool readable = readWhole(file.c_str(), &bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    if (readable) {
      for (Entry& e : entries_) {
        if (e.ownTrust == ownTrust && e.file == file && e.lowest == lowest && e.bytes == bytes) {
          SSL_CTX_up_ref(e.ctx);
          return e.ctx;
        }
      }
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      fail(outcome, TlsFailure::other, lastLibraryError(), kWsaEnobufs);
      return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, lowest);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (ownTrust ? SSL_CTX_load_verify_locations(ctx, settings.caFile, nullptr) != 1
                 : SSL_CTX_set_default_verify_paths(ctx) != 1) {
      std::string detail = ownTrust ? std::string("cannot read ") + settings.caFile
                                    : std::string("cannot read the platform's trust store");
      std::string why = lastLibraryError();
      if (!why.empty()) detail += ": " + why;
      SSL_CTX_free(ctx);
      fail(outcome, TlsFailure::trustUnreadable, detail, kWsaEconnaborted);
      return nullptr;
    }
    // Kept only when what was loaded is known: a file that could not be
    // read here (the platform's store may have none) makes a context each time.
    if (readable) {
      if (entries_.size() >= kKept) {
        SSL_CTX_free(entries_.front().ctx);
        entries_.erase(entries_.begin());
      }
      SSL_CTX_up_ref(ctx);
      entries_.push_back({ownTrust, file, lowest, std::move(bytes), ctx});
      releaseWhenDone();
    }
    return ctx;
  }

 private:
  static constexpr std::size_t kKept = 8;
  struct Entry {
    bool ownTrust;
    std::string file;
    int lowest;
    std::string bytes;
    SSL_CTX* ctx;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

ContextCache gContexts;

void releaseKept() {
  gContexts.clear();
  BIO_meth_free(gSocketMethod.exchange(nullptr));
}

// Sets up the context and the session; false with *outcome set.
bool prepare(TlsSessionImpl* session, const TlsSettings& settings, TlsOutcome* outcome) {
  if (!socketMethod()) return fail(outcome, TlsFailure::other, lastLibraryError(), kWsaEnobufs);
  session->ctx = gContexts.get(settings, outcome);
  if (!session->ctx) return false;
  session->ssl = SSL_new(session->ctx);
  BIO* bio = session->ssl ? BIO_new(socketMethod()) : nullptr;
  if (!bio) return fail(outcome, TlsFailure::other, lastLibraryError(), kWsaEnobufs);
  BIO_set_data(bio, session);
  BIO_set_init(bio, 1);
  SSL_set_bio(session->ssl, bio, bio);
  SSL_set_msg_callback(session->ssl, onMessage);
  SSL_set_msg_callback_arg(session->ssl, session);
  const char* name = settings.hostName ? settings.hostName : "";
  X509_VERIFY_PARAM* param = SSL_get0_param(session->ssl);
  bool named;
  if (isAddress(name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = *name && X509_VERIFY_PARAM_set1_host(param, name, 0) == 1 &&
            SSL_set_tlsext_host_name(session->ssl, name) == 1;
  }
  if (!named)
    return fail(outcome, TlsFailure::other, std::string("unusable host name '") + name + "'",
                kWsaEconnaborted);
  return true;
}

}  // namespace

TlsSession raw::tlsHandshake(Socket s, const TlsSettings& settings, TlsOutcome* outcome) {
  const int flags = s < 0 ? -1 : ::fcntl(static_cast<int>(s), F_GETFL);
  if (flags < 0) {
    fail(outcome, TlsFailure::socketError, "not a socket", kWsaEnotsock);
    return nullptr;
  }
  ERR_clear_error();
  auto* session = new TlsSessionImpl;
  session->fd = static_cast<int>(s);
  if (!prepare(session, settings, outcome)) {
    freeSession(session);
    return nullptr;
  }
  // Non-blocking from here until the session ends, so every wait can be
  // bounded by poll without switching the mode at each call.
  if (!(flags & O_NONBLOCK)) {
    if (::fcntl(session->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      // Blocking, no wait could be bounded or cancelled.
      fail(outcome, TlsFailure::socketError, std::strerror(errno), wsaFromErrno(errno));
      freeSession(session);
      return nullptr;
    }
    session->restoreFlags = flags;
  }
  const Limit limit =
      Limit::of(settings.limitMs ? static_cast<std::int64_t>(settings.limitMs) : -1);
  // A host that sends a byte more often than a slice never lets a wait run
  // out, so the cancel is asked on the clock as well.
  Clock::time_point nextAsk = Clock::now() + std::chrono::milliseconds(kSliceMs);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(session->ssl);
    if (rc == 1) break;
    const int error = SSL_get_error(session->ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      Wait wait = waitFor(session->fd, error, limit, &settings);
      if (wait == Wait::ready && settings.cancelled && Clock::now() >= nextAsk) {
        if (settings.cancelled(settings.context)) wait = Wait::cancelled;
        nextAsk = Clock::now() + std::chrono::milliseconds(kSliceMs);
      }
      if (wait == Wait::ready) continue;
      if (wait == Wait::timedOut)
        fail(outcome, TlsFailure::timedOut, "no answer in time", kWsaEtimedout);
      else if (wait == Wait::cancelled)
        fail(outcome, TlsFailure::cancelled, "cancelled", kWsaEintr);
      else
        fail(outcome, TlsFailure::socketError, "the wait failed", WSAGetLastError());
      freeSession(session);
      return nullptr;
    }
    const int savedErrno = errno;
    if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && savedErrno != 0 &&
        rc < 0) {
      fail(outcome, TlsFailure::socketError, std::strerror(savedErrno), wsaFromErrno(savedErrno));
    } else {
      judgeFailure(session, outcome);
      WSASetLastError(kWsaEconnaborted);
    }
    freeSession(session);
    return nullptr;
  }
  outcome->failure = TlsFailure::none;
  outcome->version = SSL_get_version(session->ssl);
  outcome->cipher = SSL_get_cipher_name(session->ssl);
  X509* certificate = settings.describe ? SSL_get0_peer_certificate(session->ssl) : nullptr;
  if (certificate) {
    outcome->subject = subjectOf(certificate);
    outcome->notAfter = expiryOf(certificate);
  }
  SSL_set_msg_callback(session->ssl, nullptr);
  return session;
}

int raw::tlsSend(TlsSession session, const void* data, int length) {
  if (!session) return fail(kWsaEnotsock);
  if (length < 0 || (!data && length > 0)) return fail(kWsaEfault);
  if (length == 0) return 0;
  const Limit forever;
  const auto* p = static_cast<const char*>(data);
  int left = length;
  while (left > 0) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(session->ssl, p, left);
    if (n > 0) {
      p += n;
      left -= n;
      continue;
    }
    const int error = SSL_get_error(session->ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (waitFor(session->fd, error, forever, nullptr) != Wait::ready) return kSocketError;
      continue;
    }
    if (error == SSL_ERROR_SYSCALL && errno != 0) return fail(wsaFromErrno(errno));
    return fail(kWsaEconnreset);
  }
  return length;
}

int raw::tlsRecv(TlsSession session, void* buffer, int length, int flags, std::int32_t waitMs) {
  if (!session) return fail(kWsaEnotsock);
  if (length < 0 || (!buffer && length > 0)) return fail(kWsaEfault);
  if (length == 0) return 0;
  const Limit limit = Limit::of(waitMs < 0 ? -1 : waitMs);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int n = (flags & kMsgPeek) ? SSL_peek(session->ssl, buffer, length)
                                     : SSL_read(session->ssl, buffer, length);
    if (n > 0) return n;
    const int error = SSL_get_error(session->ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the host's close notification
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (waitMs == 0) return fail(kWsaEwouldblock);
      const Wait wait = waitFor(session->fd, error, limit, nullptr);
      if (wait == Wait::timedOut) return fail(kWsaEtimedout);
      if (wait != Wait::ready) return kSocketError;
      continue;
    }
    if (error == SSL_ERROR_SYSCALL) {
      if (errno != 0 && n < 0) return fail(wsaFromErrno(errno));
      return 0;  // the connection ended without a close notification
    }
    // A connection that ended without the close notification has ended
    // all the same; anything else the TLS library refused ends the session.
    if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
    return fail(kWsaEconnaborted);
  }
}

int raw::tlsShutdown(TlsSession session) {
  if (!session) return fail(kWsaEnotsock);
  ERR_clear_error();
  errno = 0;
  // 0 or 1: sent (the host's own notification is not waited for).
  if (SSL_shutdown(session->ssl) >= 0) return 0;
  return fail(errno != 0 ? wsaFromErrno(errno) : kWsaEconnreset);
}

void raw::tlsClose(TlsSession session) {
  freeSession(session);
  ERR_clear_error();
}

}  // namespace zw::plat
