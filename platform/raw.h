// What each backend (posix/, win32/) implements for the calls of calls.h:
// the call itself, with the seam's signature, meaning and error reporting
// (platform.h), and nothing else.  The fault hook, the observer and the
// resource counters are the front's (front.cpp), so they are the same on
// every backend.  The seam's calls without a hook (sleep, inet_addr, the
// last-error calls...) the backends define directly.
//
// Only the platform layer includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace zw::plat::raw {

int WSAStartup(std::uint16_t version, WsaData* data);
int WSACleanup();
Socket socket(int af, int type, int protocol);
// A close answering WSAENOTSOCK found no socket, one answering
// WSANOTINITIALISED touched nothing; any other answer ended the socket.
int closesocket(Socket s);
int connect(Socket s, const void* addr, int addrLen);
int bind(Socket s, const void* addr, int addrLen);
int listen(Socket s, int backlog);
Socket accept(Socket s, void* addr, int* addrLen);
int send(Socket s, const void* data, int length, int flags);
int recv(Socket s, void* buffer, int length, int flags);
int setsockopt(Socket s, int level, int name, const void* value, int length);
int getsockopt(Socket s, int level, int name, void* value, int* length);
int getsockname(Socket s, void* addr, int* addrLen);
int ioctlsocket(Socket s, long cmd, std::uint32_t* arg);
int select(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, const TimeVal* timeout);
bool gethostbyname(const char* name, std::uint32_t* address);

// outcome is never null here; session is never null in tlsClose.
TlsSession tlsHandshake(Socket s, const TlsSettings& settings, TlsOutcome* outcome);
int tlsSend(TlsSession session, const void* data, int length);
int tlsRecv(TlsSession session, void* buffer, int length, int flags, std::int32_t waitMs);
int tlsShutdown(TlsSession session);
void tlsClose(TlsSession session);

long regOpenKey(RegRoot root, const char* subKey, RegKey* key);
long regCreateKey(RegRoot root, const char* subKey, RegKey* key);
long regQueryValue(RegKey key, const char* name, std::uint32_t* type, void* data,
                   std::uint32_t* length);
long regSetValue(RegKey key, const char* name, std::uint32_t type, const void* data,
                 std::uint32_t length);
long regDeleteValue(RegKey key, const char* name);
long regEnumKey(RegKey key, std::uint32_t index, std::string* name);

// main is never null here.
Thread createThread(std::size_t stackSize, ThreadMain main, void* arg);
std::uint32_t waitForSingleObject(Thread thread, std::uint32_t milliseconds);
bool getExitCodeThread(Thread thread, std::uint32_t* code);
// Threads started and not joined yet, as the backend keeps them (0 where a
// thread needs no join).
int unjoinedThreads();
std::uint32_t getModuleFileName(char* buffer, std::uint32_t size);

File fileOpenAppend(const char* path, std::int64_t* size);
bool fileWrite(File file, const void* data, std::size_t length);
std::int64_t fileSize(File file);
// file is never null here.
void fileClose(File file);

std::uint32_t getFullPathName(const char* path, char* buffer, std::uint32_t size);
std::uint32_t getShortPathName(const char* path, char* buffer, std::uint32_t size);
bool getVersionEx(OsVersion* version);
bool moveFileEx(const char* existing, const char* newName, std::uint32_t flags);
bool writePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);
std::uint32_t getWindowsDirectory(char* buffer, std::uint32_t size);
bool cancelDelayedMove(const char* existing, const char* newName);

bool loadMessageText(const char* fileName, std::uint32_t number, std::string* text);
bool messageFileExists(const char* fileName);

}  // namespace zw::plat::raw
