// The platform calls that pass the fault hooks: one row each, in the order
// of fault::Call (tests pick the sockets and the registry calls by their
// place, so a new row goes where its family is).
//
//   ZW_PLATFORM_CALL(name, refusal, counts)
//
// name     the seam function of platform.h, and its fault::Call.
// refusal  what a failure injected into it answers:
//            answer     the error itself (WSAStartup and the registry calls)
//            wsa        its failure value, the error for WSAGetLastError
//            lastError  its failure value, the error for getLastError
// counts   the resource a completed call opens or ends:
//            none, socketOpened, socketClosed, threadStarted, fileOpened
//
// front.cpp turns each row into the seam function: the fault hook, then the
// backend's raw function (raw.h), then the observer and the counters.  A new
// platform call is one row here, its front, and a raw function in each
// backend.
#pragma once

// clang-format off
#define ZW_PLATFORM_CALLS(ZW_PLATFORM_CALL)                                  \
  ZW_PLATFORM_CALL(WSAStartup,                answer,    none)               \
  ZW_PLATFORM_CALL(WSACleanup,                wsa,       none)               \
  ZW_PLATFORM_CALL(socket,                    wsa,       socketOpened)       \
  ZW_PLATFORM_CALL(closesocket,               wsa,       socketClosed)       \
  ZW_PLATFORM_CALL(connect,                   wsa,       none)               \
  ZW_PLATFORM_CALL(bind,                      wsa,       none)               \
  ZW_PLATFORM_CALL(listen,                    wsa,       none)               \
  ZW_PLATFORM_CALL(accept,                    wsa,       socketOpened)       \
  ZW_PLATFORM_CALL(send,                      wsa,       none)               \
  ZW_PLATFORM_CALL(recv,                      wsa,       none)               \
  ZW_PLATFORM_CALL(setsockopt,                wsa,       none)               \
  ZW_PLATFORM_CALL(getsockopt,                wsa,       none)               \
  ZW_PLATFORM_CALL(getsockname,               wsa,       none)               \
  ZW_PLATFORM_CALL(ioctlsocket,               wsa,       none)               \
  ZW_PLATFORM_CALL(select,                    wsa,       none)               \
  ZW_PLATFORM_CALL(gethostbyname,             wsa,       none)               \
  ZW_PLATFORM_CALL(regOpenKey,                answer,    none)               \
  ZW_PLATFORM_CALL(regCreateKey,              answer,    none)               \
  ZW_PLATFORM_CALL(regQueryValue,             answer,    none)               \
  ZW_PLATFORM_CALL(regSetValue,               answer,    none)               \
  ZW_PLATFORM_CALL(regDeleteValue,            answer,    none)               \
  ZW_PLATFORM_CALL(regEnumKey,                answer,    none)               \
  ZW_PLATFORM_CALL(createThread,              lastError, threadStarted)      \
  ZW_PLATFORM_CALL(waitForSingleObject,       lastError, none)               \
  ZW_PLATFORM_CALL(getExitCodeThread,         lastError, none)               \
  ZW_PLATFORM_CALL(getModuleFileName,         lastError, none)               \
  ZW_PLATFORM_CALL(fileOpenAppend,            lastError, fileOpened)         \
  ZW_PLATFORM_CALL(fileWrite,                 lastError, none)               \
  ZW_PLATFORM_CALL(fileSize,                  lastError, none)               \
  ZW_PLATFORM_CALL(getFullPathName,           lastError, none)               \
  ZW_PLATFORM_CALL(getShortPathName,          lastError, none)               \
  ZW_PLATFORM_CALL(getVersionEx,              lastError, none)               \
  ZW_PLATFORM_CALL(moveFileEx,                lastError, none)               \
  ZW_PLATFORM_CALL(writePrivateProfileString, lastError, none)               \
  ZW_PLATFORM_CALL(getWindowsDirectory,       lastError, none)               \
  ZW_PLATFORM_CALL(cancelDelayedMove,         lastError, none)               \
  ZW_PLATFORM_CALL(loadMessageText,           lastError, none)
// clang-format on
