/*
 * zelwire.h - the binary interface of the zelwire socket transport.
 *
 * The communications core loads the library and reaches every export by its
 * ordinal.  On ELF the library exports one symbol, zelwireOrdinal(), which
 * answers the address of the export with a given ordinal (null for an
 * ordinal that is not exported); on Windows the same functions are exported
 * by ordinal only.  The records below cross that boundary byte for byte.
 *
 * Usable from C99 and C++11 on, warning-free with -Wall -Wextra -pedantic
 * (C++ also -Wold-style-cast).  Bind the exports into a ZelwireExports table
 * (zelwireBind, zelwireBindSymbol, or zelwireBindModule on Windows) rather
 * than converting addresses yourself.  docs/library.md is the reference of
 * every export.
 */
#ifndef ZELWIRE_ZELWIRE_H
#define ZELWIRE_ZELWIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zelwire/version.h"

/* Casts that read as C in C and as C++ in C++. */
#ifdef __cplusplus
#define ZELWIRE_CAST(type, value) (static_cast<type>(value))
#define ZELWIRE_FN_CAST(type, value) (reinterpret_cast<type>(value))
#define ZELWIRE_NULL nullptr
#else
#define ZELWIRE_CAST(type, value) ((type)(value))
#define ZELWIRE_FN_CAST(type, value) ((type)(value))
#define ZELWIRE_NULL NULL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The calling convention of every export and of ReportStatus: plain C. */
#if defined(_WIN32) && !defined(_WIN64)
#define ZELWIRE_CALL __cdecl
#else
#define ZELWIRE_CALL
#endif

/* The visibility of the one ELF symbol. */
#if defined(__GNUC__) && !defined(_WIN32)
#define ZELWIRE_ELF_EXPORT __attribute__((visibility("default")))
#else
#define ZELWIRE_ELF_EXPORT
#endif

/* Return codes shared by every operation; zelwireResultText() names them. */
enum {
  ZOCO_RC_OK = 0,
  ZOCO_RC_YES = 1,              /* probe, conversationAlive; check: warnings only */
  ZOCO_RC_NO_DATA = 2,          /* peek: nothing to read yet */
  ZOCO_RC_BAD_HANDLE = 11,      /* handle not registered, or 0 */
  ZOCO_RC_NO_ADDRESS = 12,      /* host address not found */
  ZOCO_RC_NO_RESOURCE = 14,     /* no local port could be bound */
  ZOCO_RC_INVALID = 19,         /* bad network type, bad IPX text, bind arguments, wait failed,
                                   a sign-on text over 10 characters */
  ZOCO_RC_MAPPER_FAILED = 21,   /* the server mapper exchange failed */
  ZOCO_RC_CANCELLED = 22,       /* cancelled through ReportStatus */
  ZOCO_RC_FAILED = 23           /* socket call failed, host closed, sign-on failed, ... */
};

/* Network types, in ZoCoConnDesc.networkType. */
enum { ZOCO_NET_TCPIP = 10, ZOCO_NET_IPX = 20 };

/* Message classes. */
enum { ZOCO_MSG_INFO = 0, ZOCO_MSG_WARNING = 1, ZOCO_MSG_ERROR = 2 };

/* The numbers of the messages the library reports through ReportStatus, by
 * the symbolic names of the message files (the texts are in messages/).
 * QVX_NO_LOCAL_PORT is in QVXMSG.DLL, QVXLINKW_LINK_ERROR in QVXLINKW.DLL,
 * the others in QVXCOMSG.DLL.  A report with number 0 and an empty text
 * carries a bare status value (or asks whether to cancel). */
enum {
  QVXCO_STARTUP_FAILED = 1001,
  QVXCO_VERSION_NOT_SUPPORTED = 1002,
  QVXCO_SOCKET_CALL_FAILED = 1003,
  QVXCO_NO_IP_ADDRESS = 1004,
  QVXCO_NO_IPX_ADDRESS = 1005,
  QVXCO_MAPPER_CONNECT_FAILED = 1006,
  QVXCO_MAPPER_LOOKUP_FAILED = 1007,
  QVXCO_SERVER_CONNECT_FAILED = 1008,
  QVXCO_SERVER_SILENT_WARNING = 1014,
  QVXCO_CHECK_WARNINGS = 1015,
  QVXCO_CHECK_FAILED = 1016,
  QVXCO_CHECK_CANCELLED = 1017,
  QVXCO_SOCKETS_NOT_READY = 1019,
  QVXCO_BAD_DOTTED_ADDRESS = 1021,
  QVXCO_SIGNON_TEXT_TOO_LONG = 1022,
  QVXCO_SIGNON_REFUSED = 1023, /* %1 "seed exchange" or "start-server request",
                                * %2 the host's return code (decimal),
                                * %3 the second code word (4 hex digits) */
  QVXCO_TLS_UNTRUSTED_ISSUER = 1030,
  QVXCO_TLS_NAME_MISMATCH = 1031,
  QVXCO_TLS_EXPIRED = 1032,
  QVXCO_TLS_PROTOCOL_REFUSED = 1033,
  QVXCO_TLS_NOT_TLS = 1034,
  QVXCO_TLS_FAILED = 1035,
  QVXCO_CHECK_STARTED = 1060,
  QVXCO_ADDRESS_FOUND = 1061,
  QVXCO_CHECK_PASSED = 1062,
  QVXCO_SERVER_ANSWERED = 1063,
  QVXCO_MAPPER_CONNECTED = 1064,
  QVXCO_SERVER_CONFIG_FAILED = 1098,
  QVXCO_INTERNAL_ERROR = 1099,
  QVX_NO_LOCAL_PORT = 8,
  QVXLINKW_LINK_ERROR = 1
};

/* Export ordinals.  1-14, 16 and 19 are the communications core's; 15, 17
 * and 18 are not exported.  100 is the library's own version query, outside
 * the range the core uses (libraries before 0.2 do not have it). */
enum {
  ZOCO_ORD_CREATE = 1,
  ZOCO_ORD_DESTROY = 2,
  ZOCO_ORD_CONNECT = 3,
  ZOCO_ORD_DISCONNECT = 4,
  ZOCO_ORD_SEND = 5,
  ZOCO_ORD_RECEIVE = 6,
  ZOCO_ORD_PEEK = 7,
  ZOCO_ORD_FLUSH = 8,
  ZOCO_ORD_PROBE = 9,
  ZOCO_ORD_ACCEPT = 10,
  ZOCO_ORD_ENCRYPT_PWD = 11,
  ZOCO_ORD_ENCRYPT_NEW_PWD = 12,
  ZOCO_ORD_UNSUPPORTED = 13,
  ZOCO_ORD_UNSUPPORTED_ARGS = 14,
  ZOCO_ORD_CONNECTION_CHECK = 16,
  ZOCO_ORD_ALIVE = 19,
  ZELWIRE_ORD_VERSION = 100 /* zelwireOrdinal only: zelwire.dll has a version resource instead */
};

/* Conversation handle: the address of a conversation object; 0 is none. */
typedef void* ZoCoHandle;

#pragma pack(push, 1)

/* The record ReportStatus receives; valid only during the call. */
typedef struct ZoCoStatus {
  uint32_t statusValue;
  uint32_t reserved;       /* always 0 */
  const void* message;     /* the service message; read it with zelwireMessageText() */
} ZoCoStatus;

/* Answer 1 to ask the running step to cancel; anything else lets it go on. */
typedef int32_t(ZELWIRE_CALL* ZoCoReportStatus)(ZoCoStatus* status);

/* The connection description.  98 bytes on 32-bit targets; on 64-bit targets
 * each of the eight pointers takes 8 bytes, giving 130. */
typedef struct ZoCoConnDesc {
  const char* systemName;       /* host system name or dotted IPv4 address */
  const char* serviceName;      /* host server program, as the server mapper knows it */
  const char* userId;           /* or null */
  const char* password;         /* or null */
  const char* scopeName;        /* second key of the cached addresses */
  uint32_t callReportStatus;    /* nonzero: messages go to ReportStatus */
  uint32_t checkCancel;         /* nonzero: lookups poll ReportStatus for a cancel */
  uint32_t lastStatus;          /* working: last status value reported */
  uint32_t networkType;         /* ZOCO_NET_TCPIP or ZOCO_NET_IPX */
  ZoCoReportStatus ReportStatus;/* or null */
  void* owner;                  /* identity shown in library trace statements */
  uint16_t serverId;            /* carried in the sign-on datastreams */
  void* addressBuffer;          /* caller-supplied address, or null */
  uint32_t hostAddress;         /* working: resolved address, network byte order */
  char addressText[16];         /* working: text of the resolved address */
  uint32_t port;                /* working: mapper port, then the server's */
  uint32_t mapperReported;      /* working: message 1064 already reported */
  uint32_t bufferBufLen;        /* send buffer size; 0 = derive */
  uint32_t nBytesThold;         /* byte threshold; 0 = the buffer size */
  uint32_t numSendsBeforeFlush; /* sends before a forced flush; 0 = 32767 */
  uint32_t flushSendsAll;
  uint32_t naglingOn;           /* nonzero: Nagle stays on, no send buffering */
} ZoCoConnDesc;

/* Password block of ordinal 11; 62 bytes. */
typedef struct ZoCoPwdBlock {
  char userId[11];
  char password[11];
  uint8_t sequenceNumber[8];
  uint8_t clientSeed[8];
  uint8_t hostSeed[8];
  uint8_t substitute[8];     /* out */
  uint8_t verifyValue[8];    /* out */
} ZoCoPwdBlock;

/* New-password block of ordinal 12; 107 bytes. */
typedef struct ZoCoNewPwdBlock {
  char userId[11];
  char oldPassword[11];
  char newPassword[11];
  uint8_t sequenceNumber[8];
  uint8_t clientSeed[8];
  uint8_t hostSeed[8];
  uint8_t substitute[8];              /* out */
  uint8_t encryptedOldPassword[17];   /* out: 8 or 16 bytes, then a 0 byte */
  uint8_t encryptedNewPassword[17];   /* out: 8 or 16 bytes, then a 0 byte */
  uint8_t verifyValue[8];             /* out */
} ZoCoNewPwdBlock;

#pragma pack(pop)

/* A service message, as ZoCoStatus.message points to it.  The library's
 * message objects begin with this view; read it only during the callback. */
typedef struct ZoSvMessageView {
  uint32_t magic;        /* ZOSV_MESSAGE_MAGIC */
  uint32_t msgClass;     /* ZOCO_MSG_INFO, _WARNING or _ERROR */
  uint32_t number;       /* message number; 0 for a bare status report */
  const char* text;      /* NUL-terminated text with inserts replaced; "" when none */
} ZoSvMessageView;

#define ZOSV_MESSAGE_MAGIC 0x5A4F5356u /* "ZOSV" */

/* Text of a reported message, or "" when there is none. */
static inline const char* zelwireMessageText(const void* message) {
  const ZoSvMessageView* m = ZELWIRE_CAST(const ZoSvMessageView*, message);
  return (m && m->magic == ZOSV_MESSAGE_MAGIC && m->text) ? m->text : "";
}
/* Class of a reported message (ZOCO_MSG_*), or -1 when there is none. */
static inline int zelwireMessageClass(const void* message) {
  const ZoSvMessageView* m = ZELWIRE_CAST(const ZoSvMessageView*, message);
  return (m && m->magic == ZOSV_MESSAGE_MAGIC) ? ZELWIRE_CAST(int, m->msgClass) : -1;
}
/* Number of a reported message, or 0. */
static inline uint32_t zelwireMessageNumber(const void* message) {
  const ZoSvMessageView* m = ZELWIRE_CAST(const ZoSvMessageView*, message);
  return (m && m->magic == ZOSV_MESSAGE_MAGIC) ? m->number : 0u;
}

/* One function-pointer type per export. */
typedef ZoCoHandle(ZELWIRE_CALL* ZoCoCreateFn)(void);
typedef void(ZELWIRE_CALL* ZoCoDestroyFn)(ZoCoHandle);
typedef int32_t(ZELWIRE_CALL* ZoCoConnectFn)(ZoCoHandle, ZoCoConnDesc*);
typedef int32_t(ZELWIRE_CALL* ZoCoDisconnectFn)(ZoCoHandle);
typedef int32_t(ZELWIRE_CALL* ZoCoSendFn)(ZoCoHandle, const void* data, int32_t length);
typedef int32_t(ZELWIRE_CALL* ZoCoReceiveFn)(ZoCoHandle, void* buffer, int32_t length, int32_t* count);
typedef int32_t(ZELWIRE_CALL* ZoCoPeekFn)(ZoCoHandle, void* buffer, int32_t length, int32_t* count);
typedef int32_t(ZELWIRE_CALL* ZoCoFlushFn)(ZoCoHandle);
typedef int32_t(ZELWIRE_CALL* ZoCoProbeFn)(ZoCoHandle);
typedef int32_t(ZELWIRE_CALL* ZoCoAcceptFn)(ZoCoHandle);
typedef int32_t(ZELWIRE_CALL* ZoCoEncryptPwdFn)(ZoCoHandle, ZoCoPwdBlock*);
typedef int32_t(ZELWIRE_CALL* ZoCoEncryptNewPwdFn)(ZoCoHandle, ZoCoNewPwdBlock*);
typedef int32_t(ZELWIRE_CALL* ZoCoUnsupportedFn)(ZoCoHandle);
typedef int32_t(ZELWIRE_CALL* ZoCoUnsupportedArgsFn)(ZoCoHandle, uint32_t, uint32_t, uint32_t);
typedef int32_t(ZELWIRE_CALL* ZoCoConnectionCheckFn)(ZoCoConnDesc*);
typedef int32_t(ZELWIRE_CALL* ZoCoAliveFn)(ZoCoHandle);

typedef uint32_t(ZELWIRE_CALL* ZelwireVersionFn)(void);

/* The one ELF entry point: the export with this ordinal, or null. */
typedef void* (*ZelwireOrdinalFn)(unsigned ordinal);

#ifndef _WIN32
/* Defined by libzelwire.so, for programs that link it.  A program that loads
 * the library at run time finds it with dlsym and zelwireBindSymbol. */
ZELWIRE_ELF_EXPORT void* zelwireOrdinal(unsigned ordinal);
#endif

/* Any export before it is converted to its own type: the common form of a
 * function address on every platform (GetProcAddress's result converts to
 * it).  Call it only after converting it back. */
typedef void (*ZelwireProc)(void);

/* Every export, each with its own type; null where the library lacks it. */
typedef struct ZelwireExports {
  ZoCoCreateFn create;                   /* 1 */
  ZoCoDestroyFn destroy;                 /* 2 */
  ZoCoConnectFn connect;                 /* 3 */
  ZoCoDisconnectFn disconnect;           /* 4 */
  ZoCoSendFn send;                       /* 5 */
  ZoCoReceiveFn receive;                 /* 6 */
  ZoCoPeekFn peek;                       /* 7 */
  ZoCoFlushFn flush;                     /* 8 */
  ZoCoProbeFn probe;                     /* 9 */
  ZoCoAcceptFn accept;                   /* 10 */
  ZoCoEncryptPwdFn encryptPwd;           /* 11 */
  ZoCoEncryptNewPwdFn encryptNewPwd;     /* 12 */
  ZoCoUnsupportedFn unsupportedOp;       /* 13 */
  ZoCoUnsupportedArgsFn unsupportedOpArgs; /* 14 */
  ZoCoConnectionCheckFn connectionCheck; /* 16 */
  ZoCoAliveFn conversationAlive;         /* 19 */
  ZelwireVersionFn version;              /* 100: ZELWIRE_VERSION_NUMBER's form */
} ZelwireExports;

/* Answers the export with this ordinal, or null; context is the caller's. */
typedef ZelwireProc (*ZelwireResolver)(void* context, unsigned ordinal);

/* Fills *exports through resolve.  Answers 1 when every export of the
 * communications core (1-14, 16, 19) was found, else 0; version may be null
 * either way (a library before 0.2). */
static inline int zelwireBindResolver(ZelwireExports* exports, ZelwireResolver resolve,
                                      void* context) {
  ZelwireExports e;
  memset(&e, 0, sizeof e);
  e.create = ZELWIRE_FN_CAST(ZoCoCreateFn, resolve(context, ZOCO_ORD_CREATE));
  e.destroy = ZELWIRE_FN_CAST(ZoCoDestroyFn, resolve(context, ZOCO_ORD_DESTROY));
  e.connect = ZELWIRE_FN_CAST(ZoCoConnectFn, resolve(context, ZOCO_ORD_CONNECT));
  e.disconnect = ZELWIRE_FN_CAST(ZoCoDisconnectFn, resolve(context, ZOCO_ORD_DISCONNECT));
  e.send = ZELWIRE_FN_CAST(ZoCoSendFn, resolve(context, ZOCO_ORD_SEND));
  e.receive = ZELWIRE_FN_CAST(ZoCoReceiveFn, resolve(context, ZOCO_ORD_RECEIVE));
  e.peek = ZELWIRE_FN_CAST(ZoCoPeekFn, resolve(context, ZOCO_ORD_PEEK));
  e.flush = ZELWIRE_FN_CAST(ZoCoFlushFn, resolve(context, ZOCO_ORD_FLUSH));
  e.probe = ZELWIRE_FN_CAST(ZoCoProbeFn, resolve(context, ZOCO_ORD_PROBE));
  e.accept = ZELWIRE_FN_CAST(ZoCoAcceptFn, resolve(context, ZOCO_ORD_ACCEPT));
  e.encryptPwd = ZELWIRE_FN_CAST(ZoCoEncryptPwdFn, resolve(context, ZOCO_ORD_ENCRYPT_PWD));
  e.encryptNewPwd =
      ZELWIRE_FN_CAST(ZoCoEncryptNewPwdFn, resolve(context, ZOCO_ORD_ENCRYPT_NEW_PWD));
  e.unsupportedOp = ZELWIRE_FN_CAST(ZoCoUnsupportedFn, resolve(context, ZOCO_ORD_UNSUPPORTED));
  e.unsupportedOpArgs =
      ZELWIRE_FN_CAST(ZoCoUnsupportedArgsFn, resolve(context, ZOCO_ORD_UNSUPPORTED_ARGS));
  e.connectionCheck =
      ZELWIRE_FN_CAST(ZoCoConnectionCheckFn, resolve(context, ZOCO_ORD_CONNECTION_CHECK));
  e.conversationAlive = ZELWIRE_FN_CAST(ZoCoAliveFn, resolve(context, ZOCO_ORD_ALIVE));
  e.version = ZELWIRE_FN_CAST(ZelwireVersionFn, resolve(context, ZELWIRE_ORD_VERSION));
  *exports = e;
  return e.create && e.destroy && e.connect && e.disconnect && e.send && e.receive && e.peek &&
                 e.flush && e.probe && e.accept && e.encryptPwd && e.encryptNewPwd &&
                 e.unsupportedOp && e.unsupportedOpArgs && e.connectionCheck &&
                 e.conversationAlive
             ? 1
             : 0;
}

#ifndef _WIN32
/* ELF: a function address as zelwireOrdinal or dlsym answers it, converted
 * by its bytes (ISO C has no cast from an object pointer to a function
 * pointer; POSIX makes the two the same size and form). */
static inline ZelwireProc zelwireProcFromAddress(void* address) {
  ZelwireProc proc;
  memcpy(&proc, &address, sizeof proc);
  return proc;
}

typedef struct ZelwireOrdinalRef {
  ZelwireOrdinalFn ordinal;
} ZelwireOrdinalRef;

static inline ZelwireProc zelwireResolveByOrdinalFn(void* context, unsigned ordinal) {
  const ZelwireOrdinalRef* ref = ZELWIRE_CAST(const ZelwireOrdinalRef*, context);
  return zelwireProcFromAddress(ref->ordinal(ordinal));
}

/* Binds through an ordinal function: zelwireOrdinal itself in a program that
 * links the library.  Answers as zelwireBindResolver; 0 for a null one. */
static inline int zelwireBind(ZelwireExports* exports, ZelwireOrdinalFn ordinal) {
  ZelwireOrdinalRef ref;
  if (!ordinal) {
    memset(exports, 0, sizeof *exports);
    return 0;
  }
  ref.ordinal = ordinal;
  return zelwireBindResolver(exports, zelwireResolveByOrdinalFn, &ref);
}

/* Binds through the address dlsym(library, "zelwireOrdinal") answered. */
static inline int zelwireBindSymbol(ZelwireExports* exports, void* ordinalSymbol) {
  ZelwireOrdinalFn ordinal;
  memcpy(&ordinal, &ordinalSymbol, sizeof ordinal);
  return zelwireBind(exports, ordinal);
}
#endif


/* A short text for a return code, for messages and logs; never null.  What a
 * code means in detail depends on the export (docs/library.md). */
static inline const char* zelwireResultText(int32_t code) {
  switch (code) {
    case ZOCO_RC_OK: return "success";
    case ZOCO_RC_YES: return "yes; for the connection check: passed with warnings";
    case ZOCO_RC_NO_DATA: return "no data to read yet";
    case ZOCO_RC_BAD_HANDLE: return "not a live conversation handle";
    case ZOCO_RC_NO_ADDRESS: return "host address not found";
    case ZOCO_RC_NO_RESOURCE: return "no local port could be bound";
    case ZOCO_RC_INVALID:
      return "invalid argument: network type, address text, or a sign-on text over 10 characters";
    case ZOCO_RC_MAPPER_FAILED: return "the server mapper exchange failed";
    case ZOCO_RC_CANCELLED: return "cancelled through ReportStatus";
    case ZOCO_RC_FAILED:
      return "failed: a socket call failed, the host closed the connection, the sign-on was "
             "refused, or the operation is not supported";
    default: return "unknown return code";
  }
}

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout is an external interface: pin it for both widths. */
#if defined(__cplusplus)
#define ZELWIRE_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZELWIRE_ASSERT(c, m) _Static_assert(c, m)
#else
/* C99: an array type of negative size where the condition fails. */
#define ZELWIRE_ASSERT_NAME2(line) zelwire_layout_check_##line
#define ZELWIRE_ASSERT_NAME(line) ZELWIRE_ASSERT_NAME2(line)
#define ZELWIRE_ASSERT(c, m) typedef char ZELWIRE_ASSERT_NAME(__LINE__)[(c) ? 1 : -1]
#endif
ZELWIRE_ASSERT(sizeof(ZoCoPwdBlock) == 62, "ZoCoPwdBlock is 62 bytes");
ZELWIRE_ASSERT(sizeof(ZoCoNewPwdBlock) == 107, "ZoCoNewPwdBlock is 107 bytes");
ZELWIRE_ASSERT(offsetof(ZoCoNewPwdBlock, verifyValue) == 99, "verifyValue at 99");
ZELWIRE_ASSERT(offsetof(ZoCoPwdBlock, verifyValue) == 54, "verifyValue at 54");
#if UINTPTR_MAX == 0xFFFFFFFFu
ZELWIRE_ASSERT(sizeof(ZoCoConnDesc) == 98, "ZoCoConnDesc is 98 bytes");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, callReportStatus) == 20, "offset 20");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, ReportStatus) == 36, "offset 36");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, owner) == 40, "offset 40");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, serverId) == 44, "offset 44");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, addressBuffer) == 46, "offset 46");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, hostAddress) == 50, "offset 50");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, addressText) == 54, "offset 54");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, port) == 70, "offset 70");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, mapperReported) == 74, "offset 74");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, bufferBufLen) == 78, "offset 78");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, nBytesThold) == 82, "offset 82");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, numSendsBeforeFlush) == 86, "offset 86");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, flushSendsAll) == 90, "offset 90");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, naglingOn) == 94, "offset 94");
ZELWIRE_ASSERT(sizeof(ZoCoStatus) == 12, "ZoCoStatus is 12 bytes");
#else
ZELWIRE_ASSERT(sizeof(ZoCoConnDesc) == 130, "ZoCoConnDesc is 130 bytes");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, serviceName) == 8, "offset 8");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, userId) == 16, "offset 16");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, password) == 24, "offset 24");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, scopeName) == 32, "offset 32");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, callReportStatus) == 40, "offset 40");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, checkCancel) == 44, "offset 44");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, lastStatus) == 48, "offset 48");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, networkType) == 52, "offset 52");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, ReportStatus) == 56, "offset 56");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, owner) == 64, "offset 64");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, serverId) == 72, "offset 72");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, addressBuffer) == 74, "offset 74");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, hostAddress) == 82, "offset 82");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, addressText) == 86, "offset 86");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, port) == 102, "offset 102");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, mapperReported) == 106, "offset 106");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, bufferBufLen) == 110, "offset 110");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, nBytesThold) == 114, "offset 114");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, numSendsBeforeFlush) == 118, "offset 118");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, flushSendsAll) == 122, "offset 122");
ZELWIRE_ASSERT(offsetof(ZoCoConnDesc, naglingOn) == 126, "offset 126");
ZELWIRE_ASSERT(sizeof(ZoCoStatus) == 16, "ZoCoStatus is 16 bytes");
#endif
#ifndef _WIN32
ZELWIRE_ASSERT(sizeof(void*) == sizeof(ZelwireProc) && sizeof(void*) == sizeof(ZelwireOrdinalFn),
               "function and object addresses have one size");
#endif
#undef ZELWIRE_ASSERT
#undef ZELWIRE_ASSERT_NAME
#undef ZELWIRE_ASSERT_NAME2

#endif /* ZELWIRE_ZELWIRE_H */

/* Windows: binds the exports of a loaded zelwire.dll by their ordinals.
 * Defined once <windows.h> is included before an inclusion of this header;
 * this part lies outside the include guard, so including the header again
 * after <windows.h> defines it too. */
#if defined(_WIN32) && defined(_WINDOWS_) && !defined(ZELWIRE_ZELWIRE_H_WINDOWS)
#define ZELWIRE_ZELWIRE_H_WINDOWS
#ifdef __cplusplus
extern "C" {
#endif
static inline ZelwireProc zelwireResolveInModule(void* context, unsigned ordinal) {
  return ZELWIRE_FN_CAST(ZelwireProc, GetProcAddress(ZELWIRE_CAST(HMODULE, context),
                                                     MAKEINTRESOURCEA(ordinal)));
}
static inline int zelwireBindModule(ZelwireExports* exports, HMODULE module) {
  if (!module) {
    memset(exports, 0, sizeof *exports);
    return 0;
  }
  return zelwireBindResolver(exports, zelwireResolveInModule, ZELWIRE_CAST(void*, module));
}
#ifdef __cplusplus
} /* extern "C" */
#endif
#endif
