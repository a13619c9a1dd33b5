// TLS sessions with the system's own TLS (Schannel, through SSPI), as a
// client over a connected socket.
//
// The socket's blocking mode is never touched: every read waits with select
// first (in slices of 100 ms when a cancel is to be asked for), so a wait can
// be bounded and cancelled in either mode, and a non-blocking socket that
// answers WSAEWOULDBLOCK simply waits again.
//
// Schannel is told to verify nothing itself (manual validation): once the
// handshake is done, and before a byte of the conversation moves, the
// host's chain is built and checked here against the configured trust,
// with the name and the validity times.  A session that fails that check
// is never handed out.
#define SECURITY_WIN32
// The newer form of the credentials (SCH_CREDENTIALS) is declared only so.
#define SCHANNEL_USE_BLACKLISTS
#include <winsock.h>
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/raw.h"
#include "platform/wait_limit.h"

#ifndef SECURITY_FLAG_IGNORE_UNKNOWN_CA
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#endif

struct zw::plat::TlsSessionImpl {
  SOCKET sock = INVALID_SOCKET;
  CredHandle credentials{};
  bool haveCredentials = false;
  CtxtHandle context{};
  bool haveContext = false;
  std::string targetName;  // the name the host was asked by (SNI); empty for an address
  SecPkgContext_StreamSizes sizes{};
  std::string received;    // from the socket, not yet decrypted
  std::string plain;       // decrypted, not yet read
  std::string sealed;      // one record on its way out
  bool ended = false;      // the host's close notification, or the end of the stream
  bool shutDown = false;   // our close notification has been made
  // The first bytes the host sent, to tell a refusal or a stranger.
  unsigned char first[7] = {};
  std::size_t firstCount = 0;
  bool helloChecked = false;  // the version the host chose has been looked at
};

namespace zw::plat {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 100;
constexpr std::size_t kReadChunk = 32768;
// No handshake message or record needs more; a host that sends more
// without completing one is not speaking TLS.
constexpr std::size_t kMostPending = 1u << 20;
constexpr std::size_t kLargestRecord = 16384 + 2048;
constexpr unsigned char kRecordAlert = 21;
constexpr unsigned char kRecordHandshake = 22;
constexpr unsigned char kServerHello = 2;
constexpr int kAlertHandshakeFailure = 40;
constexpr int kAlertProtocolVersion = 70;
constexpr int kAlertInsufficientSecurity = 71;

int fail(int wsaError) {
  ::WSASetLastError(wsaError);
  return kSocketError;
}

bool fail(TlsOutcome* outcome, TlsFailure failure, std::string detail, int wsaError) {
  outcome->failure = failure;
  outcome->detail = std::move(detail);
  ::WSASetLastError(wsaError);
  return false;
}

// The name of a status code, for details and traces.
std::string statusText(SECURITY_STATUS status) {
  struct Name {
    SECURITY_STATUS status;
    const char* name;
  };
  static const Name names[] = {
      {SEC_E_INSUFFICIENT_MEMORY, "SEC_E_INSUFFICIENT_MEMORY"},
      {SEC_E_INVALID_HANDLE, "SEC_E_INVALID_HANDLE"},
      {SEC_E_UNSUPPORTED_FUNCTION, "SEC_E_UNSUPPORTED_FUNCTION"},
      {SEC_E_TARGET_UNKNOWN, "SEC_E_TARGET_UNKNOWN"},
      {SEC_E_INTERNAL_ERROR, "SEC_E_INTERNAL_ERROR"},
      {SEC_E_SECPKG_NOT_FOUND, "SEC_E_SECPKG_NOT_FOUND"},
      {SEC_E_INVALID_TOKEN, "SEC_E_INVALID_TOKEN"},
      {SEC_E_MESSAGE_ALTERED, "SEC_E_MESSAGE_ALTERED"},
      {SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS"},
      {SEC_E_UNKNOWN_CREDENTIALS, "SEC_E_UNKNOWN_CREDENTIALS"},
      {SEC_E_INCOMPLETE_MESSAGE, "SEC_E_INCOMPLETE_MESSAGE"},
      {SEC_E_ILLEGAL_MESSAGE, "SEC_E_ILLEGAL_MESSAGE"},
      {SEC_E_CERT_UNKNOWN, "SEC_E_CERT_UNKNOWN"},
      {SEC_E_CERT_EXPIRED, "SEC_E_CERT_EXPIRED"},
      {SEC_E_ALGORITHM_MISMATCH, "SEC_E_ALGORITHM_MISMATCH"},
      {SEC_E_DECRYPT_FAILURE, "SEC_E_DECRYPT_FAILURE"},
      {SEC_E_ENCRYPT_FAILURE, "SEC_E_ENCRYPT_FAILURE"},
      {SEC_E_CONTEXT_EXPIRED, "SEC_E_CONTEXT_EXPIRED"},
      {SEC_E_UNTRUSTED_ROOT, "SEC_E_UNTRUSTED_ROOT"},
      {SEC_E_WRONG_PRINCIPAL, "SEC_E_WRONG_PRINCIPAL"},
      {SEC_E_NO_AUTHENTICATING_AUTHORITY, "SEC_E_NO_AUTHENTICATING_AUTHORITY"},
  };
  char text[64];
  for (const Name& n : names)
    if (n.status == status) {
      std::snprintf(text, sizeof text, "%s (0x%08lX)", n.name,
                    static_cast<unsigned long>(status));
      return text;
    }
  std::snprintf(text, sizeof text, "status 0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// --- waiting ------------------------------------------------------------

// Waits until the socket can be read (or written), within the limit,
// asking settings->cancelled at least every slice.  A limit already passed
// still looks once.
Wait waitFor(SOCKET s, bool forWriting, const Limit& limit, const TlsSettings* settings) {
  for (;;) {
    int ms = limit.leftMs();
    const bool last = !limit.forever && ms == 0;
    if (settings && settings->cancelled && (ms < 0 || ms > kSliceMs)) ms = kSliceMs;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    if (ms >= 0) {
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
    }
    const int ready = ::select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr,
                               ms >= 0 ? &tv : nullptr);
    if (ready == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return Wait::failed;
    }
    if (ready > 0) return Wait::ready;
    if (last) return Wait::timedOut;
    if (settings && settings->cancelled && settings->cancelled(settings->context))
      return Wait::cancelled;
  }
}

// Sends all of data, waiting for room as the limit allows.  false with the
// WSA code set.
bool sendAll(SOCKET s, const char* data, std::size_t length, const Limit& limit,
             const TlsSettings* settings, Wait* why = nullptr) {
  while (length > 0) {
    const int piece = static_cast<int>(std::min<std::size_t>(length, 0x40000000));
    const int n = ::send(s, data, piece, 0);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    const int error = ::WSAGetLastError();
    if (n == SOCKET_ERROR && error == WSAEINTR) continue;
    if (n == SOCKET_ERROR && error == WSAEWOULDBLOCK) {
      const Wait wait = waitFor(s, true, limit, settings);
      if (wait == Wait::ready) continue;
      if (why) *why = wait;
      if (wait == Wait::timedOut) ::WSASetLastError(WSAETIMEDOUT);
      if (wait == Wait::cancelled) ::WSASetLastError(WSAEINTR);
      return false;
    }
    if (why) *why = Wait::failed;
    if (n == 0) ::WSASetLastError(WSAECONNRESET);
    return false;
  }
  return true;
}

enum class Read { data, ended, wouldBlock, timedOut, cancelled, failed };

// Reads what has arrived into session->received: waits within the limit
// when wait, else only takes what is there already.
Read readMore(TlsSessionImpl* session, bool wait, const Limit& limit, const TlsSettings* settings) {
  for (;;) {
    if (wait) {
      const Wait w = waitFor(session->sock, false, limit, settings);
      if (w == Wait::timedOut) return Read::timedOut;
      if (w == Wait::cancelled) return Read::cancelled;
      if (w == Wait::failed) return Read::failed;
    } else {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(session->sock, &set);
      timeval now{};
      const int ready = ::select(0, &set, nullptr, nullptr, &now);
      if (ready == SOCKET_ERROR) return Read::failed;
      if (ready == 0) return Read::wouldBlock;
    }
    const std::size_t had = session->received.size();
    session->received.resize(had + kReadChunk);
    const int n = ::recv(session->sock, &session->received[had], static_cast<int>(kReadChunk), 0);
    session->received.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
      while (session->firstCount < sizeof session->first &&
             session->firstCount < had + static_cast<std::size_t>(n)) {
        session->first[session->firstCount] =
            static_cast<unsigned char>(session->received[session->firstCount]);
        ++session->firstCount;
      }
      return Read::data;
    }
    if (n == 0) return Read::ended;
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) {
      if (!wait) return Read::wouldBlock;
      continue;
    }
    return Read::failed;
  }
}

// Drops the bytes a call consumed: what SECBUFFER_EXTRA points at stays.
void keepExtra(std::string* bytes, const SecBuffer* buffers, int count) {
  for (int i = 0; i < count; ++i) {
    if (buffers[i].BufferType != SECBUFFER_EXTRA || buffers[i].cbBuffer == 0) continue;
    const std::size_t extra = std::min<std::size_t>(buffers[i].cbBuffer, bytes->size());
    std::memmove(&(*bytes)[0], bytes->data() + bytes->size() - extra, extra);
    bytes->resize(extra);
    return;
  }
  bytes->clear();
}

// --- what the host is -----------------------------------------------------

struct Address {
  unsigned char bytes[16];
  std::size_t size = 0;  // 4 or 16; 0: a name
};

bool parseIpv4(const char* text, unsigned char* out) {
  unsigned part = 0;
  int parts = 0, digits = 0;
  for (const char* p = text;; ++p) {
    if (*p >= '0' && *p <= '9') {
      part = part * 10 + static_cast<unsigned>(*p - '0');
      if (++digits > 3 || part > 255) return false;
    } else if ((*p == '.' || *p == '\0') && digits > 0 && parts < 4) {
      out[parts++] = static_cast<unsigned char>(part);
      part = 0;
      digits = 0;
      if (*p == '\0') return parts == 4;
    } else {
      return false;
    }
  }
}

// An IPv6 address text (with "::" and an IPv4 tail), into 16 bytes.
bool parseIpv6(const char* text, unsigned char* out) {
  unsigned char head[16], tail[16];
  std::size_t heads = 0, tails = 0;
  bool gap = false;
  const char* p = text;
  if (p[0] == ':' && p[1] == ':') {
    gap = true;
    p += 2;
  }
  while (*p) {
    unsigned char* group = gap ? tail : head;
    std::size_t& used = gap ? tails : heads;
    // An IPv4 tail?
    const char* end = p;
    while (*end && *end != ':') ++end;
    if (!*end && std::memchr(p, '.', static_cast<std::size_t>(end - p))) {
      if (used + 4 > 16 || !parseIpv4(p, group + used)) return false;
      used += 4;
      break;
    }
    unsigned value = 0;
    int digits = 0;
    for (; *p && *p != ':'; ++p) {
      const char c = *p;
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0 || ++digits > 4) return false;
      value = value * 16 + static_cast<unsigned>(d);
    }
    if (digits == 0 || used + 2 > 16) return false;
    group[used++] = static_cast<unsigned char>(value >> 8);
    group[used++] = static_cast<unsigned char>(value & 0xFF);
    if (*p == ':') {
      ++p;
      if (*p == ':') {
        if (gap) return false;
        gap = true;
        ++p;
      } else if (!*p) {
        return false;
      }
    }
  }
  if (gap ? heads + tails > 14 : heads != 16) return false;
  std::memset(out, 0, 16);
  std::memcpy(out, head, heads);
  std::memcpy(out + 16 - tails, tail, tails);
  return true;
}

Address addressOf(const char* name) {
  Address address;
  if (parseIpv4(name, address.bytes))
    address.size = 4;
  else if (std::strchr(name, ':') && parseIpv6(name, address.bytes))
    address.size = 16;
  return address;
}

// Whether the certificate lists the address among its alternative names
// (only there: an address in the common name does not count).
bool carriesAddress(PCCERT_CONTEXT certificate, const Address& address) {
  PCERT_EXTENSION extension =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                          certificate->pCertInfo->rgExtension);
  if (!extension) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == address.size &&
            std::memcmp(entry.IPAddress.pbData, address.bytes, address.size) == 0;
  }
  ::LocalFree(names);
  return found;
}

// --- the trust ------------------------------------------------------------

// The certificates of a PEM file in a store of their own; null with
// *detail set when the file cannot be read or holds none.
HCERTSTORE loadTrust(const char* path, std::string* detail) {
  HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *detail = std::string("cannot read ") + path + " (error " + std::to_string(::GetLastError()) +
              ")";
    return nullptr;
  }
  std::string text;
  char chunk[4096];
  DWORD n = 0;
  bool readFailed = false;
  for (;;) {
    if (!::ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    text.append(chunk, n);
    if (text.size() > (16u << 20)) {
      readFailed = true;
      break;
    }
  }
  ::CloseHandle(file);
  if (readFailed) {
    *detail = std::string("cannot read ") + path;
    return nullptr;
  }
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) {
    *detail = std::string("cannot read ") + path + ": no memory for its certificates";
    return nullptr;
  }
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = text.find(kBegin, at);
    if (begin == std::string::npos) break;
    const std::size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    at = end + sizeof kEnd - 1;
    const char* block = text.data() + begin;
    const DWORD blockLength = static_cast<DWORD>(at - begin);
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block, blockLength, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                nullptr, nullptr) ||
        size == 0)
      continue;
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(block, blockLength, CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr))
      continue;
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_USE_EXISTING, nullptr))
      ++added;
  }
  if (added == 0) {
    ::CertCloseStore(store, 0);
    *detail = std::string("cannot read ") + path + ": it holds no certificate";
    return nullptr;
  }
  return store;
}

// What the chain's own status says, before any policy: the trust (an
// untrusted root, a chain that ends short of a root), then the times, then
// the rest.  The policy alone is not enough: some systems pass a chain
// that ends short of any root.
TlsFailure judgeChain(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT certificate, bool ownTrust,
                      bool ownRoot, std::string* detail) {
  // Revocation is not asked for; what the chain says of it does not count.
  DWORD status = chain->TrustStatus.dwErrorStatus &
                 ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                     CERT_TRUST_IS_OFFLINE_REVOCATION);
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const bool selfSigned = simple->cElement == 1;
  if (ownTrust && !ownRoot) {
    *detail = selfSigned ? "self-signed certificate, not one of the trusted issuers"
                         : "unable to get local issuer certificate: the chain does not end at "
                           "one of the trusted issuers";
    return TlsFailure::untrustedIssuer;
  }
  if (ownRoot) status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
    *detail = selfSigned && !(status & CERT_TRUST_IS_PARTIAL_CHAIN)
                  ? "self-signed certificate, not trusted"
                  : "unable to get local issuer certificate: the chain does not end at a "
                    "trusted issuer";
    return TlsFailure::untrustedIssuer;
  }
  if (status & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID)) {
    const LONG when = ::CertVerifyTimeValidity(nullptr, certificate->pCertInfo);
    *detail = when < 0   ? "certificate is not yet valid"
              : when > 0 ? "certificate has expired"
                         : "a certificate of the chain has expired or is not yet valid";
    return TlsFailure::expired;
  }
  if (status == 0) return TlsFailure::none;
  char text[96];
  std::snprintf(text, sizeof text, "%s (chain status 0x%08lX)",
                status & CERT_TRUST_IS_NOT_SIGNATURE_VALID ? "certificate signature failure"
                : status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE
                    ? "certificate not meant for a server"
                : status & CERT_TRUST_IS_REVOKED ? "certificate revoked"
                                                 : "certificate refused",
                static_cast<unsigned long>(status));
  *detail = text;
  return TlsFailure::badCertificate;
}

// Checks the host's certificate: the chain to a trusted root (one of
// trust's certificates, or the system's trusted roots when trust is null),
// the validity times, and the name or address.
// Whether the store holds this very certificate, byte for byte: one that
// only shares an issuer's name and serial number (what a search for an
// existing certificate compares) is a stranger's.
bool holdsExactly(HCERTSTORE store, PCCERT_CONTEXT wanted) {
  PCCERT_CONTEXT c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(store, c)) != nullptr) {
    if (c->cbCertEncoded == wanted->cbCertEncoded &&
        std::memcmp(c->pbCertEncoded, wanted->pbCertEncoded, c->cbCertEncoded) == 0) {
      ::CertFreeCertificateContext(c);
      return true;
    }
  }
  return false;
}

TlsFailure verify(PCCERT_CONTEXT certificate, HCERTSTORE trust, const std::string& hostName,
                  const Address& address, std::string* detail) {
  // The intermediates the host sent, and the configured issuers.
  HCERTSTORE more = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (!more) {
    *detail = "no memory to verify the certificate";
    return TlsFailure::other;
  }
  if (certificate->hCertStore) ::CertAddStoreToCollection(more, certificate->hCertStore, 0, 0);
  if (trust) ::CertAddStoreToCollection(more, trust, 0, 1);

  static char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built =
      ::CertGetCertificateChain(nullptr, certificate, nullptr, more, &chainPara,
                                CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain);
  TlsFailure failure = TlsFailure::none;
  if (!built || !chain || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    *detail = "the certificate chain could not be built (error " +
              std::to_string(::GetLastError()) + ")";
    failure = TlsFailure::untrustedIssuer;
  }
  bool ownRoot = false;
  if (failure == TlsFailure::none && trust) {
    // Exactly the configured issuers: the chain must end at one of them.
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    ownRoot = holdsExactly(trust, root);
  }
  if (failure == TlsFailure::none)
    failure = judgeChain(chain, certificate, trust != nullptr, ownRoot, detail);
  std::wstring wideName;
  if (failure == TlsFailure::none && address.size == 0) {
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, hostName.c_str(), -1,
                                        nullptr, 0);
    if (n > 1) {
      wideName.resize(static_cast<std::size_t>(n));
      ::MultiByteToWideChar(CP_UTF8, 0, hostName.c_str(), -1, &wideName[0], n);
    } else {
      // No name to check is no check: refused, never passed unchecked.
      failure = TlsFailure::nameMismatch;
      *detail = "the name '" + hostName + "' cannot be checked";
    }
  }
  if (failure == TlsFailure::none) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ownRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
    // An address is matched below, against the alternative names only.
    ssl.pwszServerName = address.size == 0 ? &wideName[0] : nullptr;
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.dwFlags = ownRoot ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policyPara.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS policy{};
    policy.cbSize = sizeof policy;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policy)) {
      failure = TlsFailure::other;
      *detail = "the certificate could not be checked (error " +
                std::to_string(::GetLastError()) + ")";
    } else {
      switch (static_cast<HRESULT>(policy.dwError)) {
        case 0:
          break;
        case CERT_E_CN_NO_MATCH:
          failure = TlsFailure::nameMismatch;
          *detail = "hostname mismatch";
          break;
        case CERT_E_EXPIRED:
        case CERT_E_VALIDITYPERIODNESTING:
          failure = TlsFailure::expired;
          *detail = "certificate has expired or is not yet valid";
          break;
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
        case CERT_E_UNTRUSTEDTESTROOT:
          failure = TlsFailure::untrustedIssuer;
          *detail = chain->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED
                        ? "self-signed certificate, not trusted"
                        : "unable to get local issuer certificate: the chain does not end at a "
                          "trusted issuer";
          break;
        default: {
          failure = TlsFailure::badCertificate;
          char text[96];
          std::snprintf(text, sizeof text, "the certificate was refused (0x%08lX)",
                        static_cast<unsigned long>(policy.dwError));
          *detail = text;
          break;
        }
      }
    }
  }
  if (failure == TlsFailure::none && address.size != 0 && !carriesAddress(certificate, address)) {
    failure = TlsFailure::nameMismatch;
    *detail = "IP address mismatch";
  }
  if (chain) ::CertFreeCertificateChain(chain);
  ::CertCloseStore(more, 0);
  return failure;
}

// --- what the handshake agreed --------------------------------------------

std::string utf8(const wchar_t* text, int length = -1) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
  if (length < 0 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

const char* attributeName(const char* oid) {
  static const struct {
    const char* oid;
    const char* name;
  } names[] = {{"2.5.4.3", "CN"},         {"2.5.4.6", "C"},
               {"2.5.4.7", "L"},          {"2.5.4.8", "ST"},
               {"2.5.4.9", "street"},     {"2.5.4.10", "O"},
               {"2.5.4.11", "OU"},        {"2.5.4.4", "SN"},
               {"2.5.4.42", "GN"},        {"2.5.4.12", "title"},
               {"2.5.4.5", "serialNumber"},
               {"0.9.2342.19200300.100.1.25", "DC"},
               {"0.9.2342.19200300.100.1.1", "UID"},
               {"1.2.840.113549.1.9.1", "emailAddress"}};
  for (const auto& n : names)
    if (std::strcmp(n.oid, oid) == 0) return n.name;
  return oid;
}

// A value in the escaped form of RFC 2253 (bytes beyond ASCII as \XX).
std::string escaped(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c >= 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02X", c);
      out += hex;
      continue;
    }
    if (std::strchr(",+\"\\<>;", c) || (i == 0 && (c == '#' || c == ' ')) ||
        (i + 1 == value.size() && c == ' '))
      out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

// The subject, most specific part first, as RFC 2253 writes it.
std::string subjectOf(PCCERT_CONTEXT certificate) {
  CERT_NAME_INFO* name = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, certificate->pCertInfo->Subject.pbData,
                             certificate->pCertInfo->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, &name, &size))
    return "";
  std::string text;
  for (DWORD i = name->cRDN; i-- > 0;) {
    if (!text.empty()) text += ',';
    const CERT_RDN& rdn = name->rgRDN[i];
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      if (j) text += '+';
      CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[j];
      text += attributeName(attribute.pszObjId);
      text += '=';
      const DWORD n = ::CertRDNValueToStrW(attribute.dwValueType, &attribute.Value, nullptr, 0);
      std::wstring value(n, L'\0');
      if (n > 0) ::CertRDNValueToStrW(attribute.dwValueType, &attribute.Value, &value[0], n);
      text += escaped(utf8(value.c_str()));
    }
  }
  ::LocalFree(name);
  return text;
}

std::string expiryOf(PCCERT_CONTEXT certificate) {
  SYSTEMTIME when;
  if (!::FileTimeToSystemTime(&certificate->pCertInfo->NotAfter, &when)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", when.wYear, when.wMonth,
                when.wDay, when.wHour, when.wMinute, when.wSecond);
  return text;
}

DWORD protocolsFrom(int minVersion) {
  return minVersion >= kTlsVersion13 ? SP_PROT_TLS1_3_CLIENT
                                     : SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
}

const char* versionText(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3) return "TLSv1.3";
  if (protocol & SP_PROT_TLS1_2) return "TLSv1.2";
  if (protocol & SP_PROT_TLS1_1) return "TLSv1.1";
  if (protocol & SP_PROT_TLS1_0) return "TLSv1";
  return "SSL";
}

// The standard names of the suites a host is likely to choose.
const char* suiteName(DWORD suite) {
  static const struct {
    DWORD suite;
    const char* name;
  } names[] = {
      {0x1301, "TLS_AES_128_GCM_SHA256"},
      {0x1302, "TLS_AES_256_GCM_SHA384"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
      {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
      {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
      {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
      {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
      {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
  };
  for (const auto& n : names)
    if (n.suite == suite) return n.name;
  return nullptr;
}

std::string cipherOf(CtxtHandle* context, const SecPkgContext_ConnectionInfo& info) {
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  char text[96];
  if (::QueryContextAttributesA(context, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
    // Some systems leave a part of the name they compose unknown: the
    // hash of an AEAD suite, which the connection's hash names.
    std::string name = utf8(cipher.szCipherSuite);
    const std::size_t unknown = name.find("<unknown>");
    const char* hash = info.aiHash == CALG_SHA_256   ? "SHA256"
                       : info.aiHash == CALG_SHA_384 ? "SHA384"
                       : info.aiHash == CALG_SHA1    ? "SHA"
                                                     : nullptr;
    if (unknown != std::string::npos && unknown + 9 == name.size() && hash)
      name.replace(unknown, 9, hash);
    if (!name.empty() && name.find('<') == std::string::npos) return name;
    if (const char* known = suiteName(cipher.dwCipherSuite)) return known;
    if (cipher.dwCipherSuite) {
      std::snprintf(text, sizeof text, "suite 0x%04lX", static_cast<unsigned long>(cipher.dwCipherSuite));
      return text;
    }
  }
  // Without the suite: its algorithms by number.
  std::snprintf(text, sizeof text, "cipher 0x%04X (%lu bits), hash 0x%04X, exchange 0x%04X",
                static_cast<unsigned>(info.aiCipher), static_cast<unsigned long>(info.dwCipherStrength),
                static_cast<unsigned>(info.aiHash), static_cast<unsigned>(info.aiExch));
  return text;
}

// --- the session ----------------------------------------------------------

void freeSession(TlsSessionImpl* session) {
  if (session->haveContext) ::DeleteSecurityContext(&session->context);
  if (session->haveCredentials) ::FreeCredentialsHandle(&session->credentials);
  // What the conversation said stays nowhere behind it.
  if (!session->plain.empty()) ::SecureZeroMemory(&session->plain[0], session->plain.size());
  if (!session->sealed.empty()) ::SecureZeroMemory(&session->sealed[0], session->sealed.size());
  delete session;
}

// Credentials for a client that offers only the protocols from minVersion
// on and verifies the host itself.  The newer form of the settings first;
// a system that does not know it gets the older one.
bool acquireCredentials(TlsSessionImpl* session, int minVersion, TlsOutcome* outcome) {
  const DWORD protocols = protocolsFrom(minVersion);
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                      SCH_USE_STRONG_CRYPTO;
  char package[] = UNISP_NAME_A;
  TimeStamp expiry;

  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = ~protocols;
  SCH_CREDENTIALS newer{};
  newer.dwVersion = SCH_CREDENTIALS_VERSION;
  newer.dwFlags = flags;
  newer.cTlsParameters = 1;
  newer.pTlsParameters = &parameters;
  SECURITY_STATUS status = 
      ::AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &newer, nullptr,
                                  nullptr, &session->credentials, &expiry);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = protocols;
    older.dwFlags = flags;
    status = ::AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older,
                                         nullptr, nullptr, &session->credentials, &expiry);
    // A system that knows no TLS 1.3 may refuse to hear of it.
    if (status != SEC_E_OK && (protocols & SP_PROT_TLS1_2_CLIENT)) {
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      status = ::AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older,
                                           nullptr, nullptr, &session->credentials, &expiry);
    }
  }
  if (status != SEC_E_OK) {
    const bool protocol = status == SEC_E_ALGORITHM_MISMATCH || status == SEC_E_UNSUPPORTED_FUNCTION;
    return fail(outcome, protocol ? TlsFailure::protocolRefused : TlsFailure::other,
                "the system's TLS refused the settings: " + statusText(status), WSAECONNABORTED);
  }
  session->haveCredentials = true;
  return true;
}

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                ISC_REQ_USE_SUPPLIED_CREDS;

// One step of the handshake on what has been received (nothing on the
// first), its answer sent to the host within the limit.
SECURITY_STATUS step(TlsSessionImpl* session, bool firstStep, const Limit& limit,
                     const TlsSettings* settings, bool* sendFailed, Wait* why) {
  SecBuffer in[2] = {{static_cast<unsigned long>(session->received.size()), SECBUFFER_TOKEN,
                      session->received.empty() ? nullptr : &session->received[0]},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  unsigned long got = 0;
  char* target = session->targetName.empty() ? nullptr : &session->targetName[0];
  const SECURITY_STATUS status = ::InitializeSecurityContextA(
      &session->credentials, firstStep ? nullptr : &session->context, target, kContextFlags, 0, 0,
      firstStep ? nullptr : &inDesc, 0, firstStep ? &session->context : nullptr, &outDesc, &got,
      nullptr);
  if (firstStep && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED))
    session->haveContext = true;
  *sendFailed = false;
  if (out[0].pvBuffer) {
    if (out[0].cbBuffer > 0 && status != SEC_E_INCOMPLETE_MESSAGE)
      *sendFailed = !sendAll(session->sock, static_cast<const char*>(out[0].pvBuffer),
                             out[0].cbBuffer, limit, settings, why);
    ::FreeContextBuffer(out[0].pvBuffer);
  }
  if (!firstStep && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED))
    keepExtra(&session->received, in, 2);
  return status;
}

// What the host's first bytes say: a server's hello, a refusal, or
// something that is not TLS from a server at all.
enum class FirstRecord { unknown, hello, alert, stranger };
FirstRecord firstRecord(const TlsSessionImpl* session) {
  if (session->firstCount == 0) return FirstRecord::unknown;
  const unsigned char* b = session->first;
  const std::size_t n = session->firstCount;
  if (b[0] != kRecordHandshake && b[0] != kRecordAlert) return FirstRecord::stranger;
  if (n >= 2 && b[1] != 3) return FirstRecord::stranger;
  if (b[0] == kRecordAlert) return FirstRecord::alert;
  if (n >= 6) return b[5] == kServerHello ? FirstRecord::hello : FirstRecord::stranger;
  return FirstRecord::unknown;
}

// Why a handshake the system's TLS refused failed.
void judgeFailure(const TlsSessionImpl* session, SECURITY_STATUS status, TlsOutcome* outcome) {
  switch (firstRecord(session)) {
    case FirstRecord::stranger:
      fail(outcome, TlsFailure::notTls, "the host's answer is no TLS", WSAECONNABORTED);
      return;
    case FirstRecord::alert:
      if (session->firstCount >= 7) {
        const int alert = session->first[6];
        const bool protocol = alert == kAlertProtocolVersion || alert == kAlertHandshakeFailure ||
                              alert == kAlertInsufficientSecurity;
        std::string detail = alert == kAlertProtocolVersion    ? "alert protocol version"
                             : alert == kAlertHandshakeFailure ? "alert handshake failure"
                             : alert == kAlertInsufficientSecurity
                                 ? "alert insufficient security"
                                 : "alert " + std::to_string(alert);
        fail(outcome, protocol ? TlsFailure::protocolRefused : TlsFailure::other, detail,
             WSAECONNABORTED);
        return;
      }
      break;
    default:
      break;
  }
  const bool protocol = status == SEC_E_ALGORITHM_MISMATCH || status == SEC_E_UNSUPPORTED_FUNCTION;
  fail(outcome, protocol ? TlsFailure::protocolRefused : TlsFailure::other,
       "the system's TLS refused the handshake: " + statusText(status), WSAECONNABORTED);
}

// The version the host chose, read from its hello before the system's TLS
// takes it: a host that chooses one below the lowest allowed is refused
// there, so no session of an older protocol is ever made, whatever the
// system's TLS would accept.
enum class Hello { incomplete, allowed, refused, other };
Hello checkHello(const std::string& bytes, int minVersion, unsigned* chosen) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (n < 5) return Hello::incomplete;
  if (b[0] != kRecordHandshake) return Hello::other;
  const std::size_t recordLength = static_cast<std::size_t>(b[3]) << 8 | b[4];
  if (recordLength > kLargestRecord) return Hello::other;
  if (n < 5 + recordLength) return Hello::incomplete;
  const unsigned char* p = b + 5;
  if (recordLength < 4 + 2 || p[0] != kServerHello) return Hello::other;
  const std::size_t length = std::min<std::size_t>(
      static_cast<std::size_t>(p[1]) << 16 | static_cast<std::size_t>(p[2]) << 8 | p[3],
      recordLength - 4);
  const unsigned char* body = p + 4;
  unsigned version = static_cast<unsigned>(body[0]) << 8 | body[1];
  // TLS 1.3 names itself in the supported_versions extension.
  std::size_t at = 2 + 32;
  if (at < length) at += 1 + body[at];       // session id
  at += 2 + 1;                               // cipher suite, compression
  if (at + 2 <= length) {
    const std::size_t end = std::min(length, at + 2 + (static_cast<std::size_t>(body[at]) << 8 | body[at + 1]));
    at += 2;
    while (at + 4 <= end) {
      const unsigned type = static_cast<unsigned>(body[at]) << 8 | body[at + 1];
      const std::size_t size = static_cast<std::size_t>(body[at + 2]) << 8 | body[at + 3];
      if (type == 43 && size == 2 && at + 6 <= end)
        version = static_cast<unsigned>(body[at + 4]) << 8 | body[at + 5];
      at += 4 + size;
    }
  }
  *chosen = version;
  const unsigned lowest = minVersion >= kTlsVersion13 ? 0x0304 : 0x0303;
  return version >= lowest ? Hello::allowed : Hello::refused;
}

std::string versionName(unsigned version) {
  switch (version) {
    case 0x0300: return "SSLv3";
    case 0x0301: return "TLSv1";
    case 0x0302: return "TLSv1.1";
    case 0x0303: return "TLSv1.2";
    case 0x0304: return "TLSv1.3";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "version 0x%04X", version);
      return text;
    }
  }
}

// The handshake itself; false with *outcome set.
bool shakeHands(TlsSessionImpl* session, const TlsSettings& settings, TlsOutcome* outcome) {
  const Limit limit =
      Limit::of(settings.limitMs ? static_cast<std::int64_t>(settings.limitMs) : -1);
  bool firstStep = true;
  bool needMore = false;
  int rounds = 0;
  // A host that sends a byte more often than a slice never lets a wait
  // run out, so the cancel is asked on the clock as well.
  Clock::time_point nextAsk = Clock::now() + std::chrono::milliseconds(kSliceMs);
  for (;;) {
    if (needMore) {
      if (session->received.size() > kMostPending)
        return fail(outcome, TlsFailure::notTls, "the host's answer is no TLS", WSAECONNABORTED);
      switch (readMore(session, true, limit, &settings)) {
        case Read::data:
          if (settings.cancelled && Clock::now() >= nextAsk) {
            if (settings.cancelled(settings.context))
              return fail(outcome, TlsFailure::cancelled, "cancelled", WSAEINTR);
            nextAsk = Clock::now() + std::chrono::milliseconds(kSliceMs);
          }
          break;
        case Read::timedOut:
          return fail(outcome, TlsFailure::timedOut, "no answer in time", WSAETIMEDOUT);
        case Read::cancelled:
          return fail(outcome, TlsFailure::cancelled, "cancelled", WSAEINTR);
        case Read::ended:
          if (firstRecord(session) == FirstRecord::stranger ||
              firstRecord(session) == FirstRecord::alert) {
            judgeFailure(session, SEC_E_INCOMPLETE_MESSAGE, outcome);
            return false;
          }
          return fail(outcome, TlsFailure::closed, "the host closed the connection",
                      WSAECONNABORTED);
        default: {
          const int error = ::WSAGetLastError();
          return fail(outcome, TlsFailure::socketError,
                      "the connection failed (error " + std::to_string(error) + ")", error);
        }
      }
      // A host that is not a TLS server is told apart before the system's
      // TLS sees its bytes.
      if (firstRecord(session) == FirstRecord::stranger) {
        judgeFailure(session, SEC_E_ILLEGAL_MESSAGE, outcome);
        return false;
      }
    }
    if (!firstStep && !session->helloChecked) {
      unsigned chosen = 0;
      const Hello hello = checkHello(session->received, settings.minVersion, &chosen);
      if (hello == Hello::incomplete) {
        needMore = true;
        continue;
      }
      if (hello == Hello::refused) {
        // A fatal protocol_version alert, in the clear as the host's hello was.
        static const char alert[] = {kRecordAlert, 3, 3, 0, 2, 2, kAlertProtocolVersion};
        sendAll(session->sock, alert, sizeof alert, limit, &settings);
        return fail(outcome, TlsFailure::protocolRefused,
                    "the host chose " + versionName(chosen), WSAECONNABORTED);
      }
      session->helloChecked = true;
    }
    bool sendFailed = false;
    Wait why = Wait::failed;
    const SECURITY_STATUS status = step(session, firstStep, limit, &settings, &sendFailed, &why);
    if (sendFailed) {
      if (why == Wait::timedOut)
        return fail(outcome, TlsFailure::timedOut, "no answer in time", WSAETIMEDOUT);
      if (why == Wait::cancelled) return fail(outcome, TlsFailure::cancelled, "cancelled", WSAEINTR);
      const int error = ::WSAGetLastError();
      return fail(outcome, TlsFailure::socketError,
                  "the connection failed (error " + std::to_string(error) + ")", error);
    }
    if (status == SEC_E_OK) return true;
    if (status == SEC_I_CONTINUE_NEEDED) {
      firstStep = false;
      needMore = session->received.empty();
      continue;
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE && !firstStep) {
      needMore = true;
      continue;
    }
    // The host asked for a certificate of ours: there is none, go on without.
    if (status == SEC_I_INCOMPLETE_CREDENTIALS && !firstStep && ++rounds < 4) {
      needMore = false;
      continue;
    }
    if (firstStep) {
      const bool protocol =
          status == SEC_E_ALGORITHM_MISMATCH || status == SEC_E_UNSUPPORTED_FUNCTION;
      return fail(outcome, protocol ? TlsFailure::protocolRefused : TlsFailure::other,
                  "the system's TLS could not start: " + statusText(status), WSAECONNABORTED);
    }
    judgeFailure(session, status, outcome);
    return false;
  }
}

// What the session agreed and whom it reached; false with *outcome set
// when the host is not the one it must be.
bool examine(TlsSessionImpl* session, const TlsSettings& settings, HCERTSTORE trust,
             const Address& address, TlsOutcome* outcome) {
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status =
      ::QueryContextAttributesA(&session->context, SECPKG_ATTR_CONNECTION_INFO, &info);
  if (status != SEC_E_OK)
    return fail(outcome, TlsFailure::other, "no connection information: " + statusText(status),
                WSAECONNABORTED);
  if (!(info.dwProtocol & protocolsFrom(settings.minVersion)))
    return fail(outcome, TlsFailure::protocolRefused,
                std::string("the host agreed to ") + versionText(info.dwProtocol),
                WSAECONNABORTED);
  status = ::QueryContextAttributesA(&session->context, SECPKG_ATTR_STREAM_SIZES, &session->sizes);
  if (status != SEC_E_OK || session->sizes.cbMaximumMessage == 0)
    return fail(outcome, TlsFailure::other, "no record sizes: " + statusText(status),
                WSAECONNABORTED);
  PCCERT_CONTEXT certificate = nullptr;
  status = ::QueryContextAttributesA(&session->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                     &certificate);
  if (status != SEC_E_OK || !certificate)
    return fail(outcome, TlsFailure::badCertificate,
                "the host sent no certificate: " + statusText(status), WSAECONNABORTED);
  std::string detail;
  const TlsFailure failure = verify(certificate, trust, settings.hostName, address, &detail);
  if (failure == TlsFailure::none) {
    outcome->version = versionText(info.dwProtocol);
    outcome->cipher = cipherOf(&session->context, info);
    outcome->subject = subjectOf(certificate);
    outcome->notAfter = expiryOf(certificate);
  }
  ::CertFreeCertificateContext(certificate);
  if (failure != TlsFailure::none) return fail(outcome, failure, detail, WSAECONNABORTED);
  return true;
}

enum class Opened { data, needMore, ended, failed };

// Decrypts the first whole record of session->received into
// session->plain.
Opened openRecord(TlsSessionImpl* session) {
  if (session->received.empty()) return Opened::needMore;
  SecBuffer buffers[4] = {{static_cast<unsigned long>(session->received.size()), SECBUFFER_DATA,
                           &session->received[0]},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = ::DecryptMessage(&session->context, &desc, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) return Opened::needMore;
  if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE) {
    if (status == SEC_E_CONTEXT_EXPIRED) return Opened::ended;
    ::WSASetLastError(WSAECONNABORTED);
    return Opened::failed;
  }
  for (const SecBuffer& b : buffers)
    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0 && b.pvBuffer)
      session->plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
  keepExtra(&session->received, buffers, 4);
  if (status == SEC_I_CONTEXT_EXPIRED) return Opened::ended;
  if (status == SEC_I_RENEGOTIATE) {
    // A handshake message after the handshake (a new session ticket, a
    // key update): the context takes it, with what follows it.
    bool sendFailed = false;
    const SECURITY_STATUS again = step(session, false, Limit::of(-1), nullptr, &sendFailed, nullptr);
    if (sendFailed || (again != SEC_E_OK && again != SEC_I_CONTINUE_NEEDED)) {
      ::WSASetLastError(sendFailed ? ::WSAGetLastError() : WSAECONNABORTED);
      return Opened::failed;
    }
  }
  return Opened::data;
}

}  // namespace

TlsSession raw::tlsHandshake(Socket s, const TlsSettings& settings, TlsOutcome* outcome) {
  int type = 0;
  int typeLength = sizeof type;
  if (s == kInvalidSocket ||
      ::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                   &typeLength) != 0) {
    fail(outcome, TlsFailure::socketError, "not a socket", WSAENOTSOCK);
    return nullptr;
  }
  const char* name = settings.hostName ? settings.hostName : "";
  const Address address = addressOf(name);
  if (!*name) {
    fail(outcome, TlsFailure::other, "unusable host name ''", WSAECONNABORTED);
    return nullptr;
  }
  HCERTSTORE trust = nullptr;
  if (settings.caFile && *settings.caFile) {
    std::string detail;
    trust = loadTrust(settings.caFile, &detail);
    if (!trust) {
      fail(outcome, TlsFailure::trustUnreadable, detail, WSAECONNABORTED);
      return nullptr;
    }
  }
  auto* session = new TlsSessionImpl;
  session->sock = static_cast<SOCKET>(s);
  // The host is asked by name (SNI); an address is never sent as one.
  if (address.size == 0) session->targetName = name;
  const bool made = acquireCredentials(session, settings.minVersion, outcome) &&
                    shakeHands(session, settings, outcome) &&
                    examine(session, settings, trust, address, outcome);
  if (trust) ::CertCloseStore(trust, 0);
  if (!made) {
    const int error = ::WSAGetLastError();
    freeSession(session);
    ::WSASetLastError(error);
    return nullptr;
  }
  outcome->failure = TlsFailure::none;
  outcome->detail.clear();
  return session;
}

int raw::tlsSend(TlsSession session, const void* data, int length) {
  if (!session) return fail(WSAENOTSOCK);
  if (length < 0 || (!data && length > 0)) return fail(WSAEFAULT);
  if (length == 0) return 0;
  if (session->shutDown) return fail(WSAESHUTDOWN);
  const SecPkgContext_StreamSizes& sizes = session->sizes;
  const std::size_t most = sizes.cbMaximumMessage;
  session->sealed.resize(sizes.cbHeader + most + sizes.cbTrailer);
  char* record = &session->sealed[0];
  const auto* p = static_cast<const char*>(data);
  std::size_t left = static_cast<std::size_t>(length);
  const Limit forever;
  while (left > 0) {
    const std::size_t n = std::min(left, most);
    std::memcpy(record + sizes.cbHeader, p, n);
    SecBuffer buffers[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {static_cast<unsigned long>(n), SECBUFFER_DATA, record + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::EncryptMessage(&session->context, 0, &desc, 0);
    if (status != SEC_E_OK) return fail(WSAECONNABORTED);
    // The trailer may be shorter than its room: the pieces go out as made.
    const std::size_t sealedLength = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (buffers[2].pvBuffer != record + buffers[0].cbBuffer + buffers[1].cbBuffer)
      std::memmove(record + buffers[0].cbBuffer + buffers[1].cbBuffer, buffers[2].pvBuffer,
                   buffers[2].cbBuffer);
    if (!sendAll(session->sock, record, sealedLength, forever, nullptr)) return kSocketError;
    p += n;
    left -= n;
  }
  return length;
}

int raw::tlsRecv(TlsSession session, void* buffer, int length, int flags, std::int32_t waitMs) {
  if (!session) return fail(WSAENOTSOCK);
  if (length < 0 || (!buffer && length > 0)) return fail(WSAEFAULT);
  if (length == 0) return 0;
  const Limit limit = Limit::of(waitMs < 0 ? -1 : waitMs);
  for (;;) {
    if (!session->plain.empty()) {
      const std::size_t n = std::min<std::size_t>(session->plain.size(), static_cast<std::size_t>(length));
      std::memcpy(buffer, session->plain.data(), n);
      if (!(flags & kMsgPeek)) {
        ::SecureZeroMemory(&session->plain[0], n);
        session->plain.erase(0, n);
      }
      return static_cast<int>(n);
    }
    if (session->ended) return 0;
    switch (openRecord(session)) {
      case Opened::data:
        continue;  // perhaps an empty record: look again
      case Opened::ended:
        session->ended = true;
        return 0;
      case Opened::failed:
        return kSocketError;
      case Opened::needMore:
        break;
    }
    if (session->received.size() > kMostPending) return fail(WSAECONNABORTED);
    switch (readMore(session, waitMs != 0, limit, nullptr)) {
      case Read::data:
        continue;
      case Read::ended:
        // The end of the stream, with or without the close notification.
        session->ended = true;
        return 0;
      case Read::wouldBlock:
        return fail(WSAEWOULDBLOCK);
      case Read::timedOut:
        return fail(WSAETIMEDOUT);
      default:
        return kSocketError;
    }
  }
}

int raw::tlsShutdown(TlsSession session) {
  if (!session) return fail(WSAENOTSOCK);
  if (session->shutDown) return 0;
  session->shutDown = true;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer token[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
  SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, token};
  if (::ApplyControlToken(&session->context, &tokenDesc) != SEC_E_OK) return fail(WSAECONNABORTED);
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  unsigned long got = 0;
  char* target = session->targetName.empty() ? nullptr : &session->targetName[0];
  const SECURITY_STATUS status =
      ::InitializeSecurityContextA(&session->credentials, &session->context, target, kContextFlags,
                                   0, 0, nullptr, 0, nullptr, &outDesc, &got, nullptr);
  bool sent = true;
  if (out[0].pvBuffer) {
    if (out[0].cbBuffer > 0 && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
      // Only into room there is now: a host that stopped reading must not
      // hold a disconnect for ever (the socket may be a blocking one).
      if (waitFor(session->sock, true, Limit::of(0), nullptr) == Wait::ready) {
        sent = sendAll(session->sock, static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer,
                       Limit::of(0), nullptr);
      } else {
        sent = false;
        ::WSASetLastError(WSAEWOULDBLOCK);
      }
    }
    ::FreeContextBuffer(out[0].pvBuffer);
  }
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return fail(WSAECONNABORTED);
  return sent ? 0 : kSocketError;
}

void raw::tlsClose(TlsSession session) { freeSession(session); }

}  // namespace zw::plat
