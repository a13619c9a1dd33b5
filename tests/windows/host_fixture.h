// The fixture of the conversations through zelwire.dll with the native host
// simulator (tests/windows/with-hostsim, hostsim.ini): the exports bound by
// ordinal, a description of a conversation with system HOSTW at 127.0.0.9,
// and the numbered messages it reported.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tests/windows/wine_support.h"

namespace zw::wintest {

inline constexpr const char* kHost = "127.0.0.9";

struct Seen {
  std::uint32_t number;
  std::string text;
};
inline std::vector<Seen>* gSeen = nullptr;

inline std::int32_t ZELWIRE_CALL record(ZoCoStatus* status) {
  if (gSeen && zelwireMessageNumber(status->message))
    gSeen->push_back({zelwireMessageNumber(status->message), zelwireMessageText(status->message)});
  return 0;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.module(), nullptr);
    create_ = lib_.bind<ZoCoCreateFn>(ZOCO_ORD_CREATE);
    destroy_ = lib_.bind<ZoCoDestroyFn>(ZOCO_ORD_DESTROY);
    connect_ = lib_.bind<ZoCoConnectFn>(ZOCO_ORD_CONNECT);
    disconnect_ = lib_.bind<ZoCoDisconnectFn>(ZOCO_ORD_DISCONNECT);
    send_ = lib_.bind<ZoCoSendFn>(ZOCO_ORD_SEND);
    flush_ = lib_.bind<ZoCoFlushFn>(ZOCO_ORD_FLUSH);
    receive_ = lib_.bind<ZoCoReceiveFn>(ZOCO_ORD_RECEIVE);
    peek_ = lib_.bind<ZoCoPeekFn>(ZOCO_ORD_PEEK);
    alive_ = lib_.bind<ZoCoAliveFn>(ZOCO_ORD_ALIVE);
    check_ = lib_.bind<ZoCoConnectionCheckFn>(ZOCO_ORD_CONNECTION_CHECK);
    gSeen = &seen_;
  }
  void TearDown() override { gSeen = nullptr; }

  ZoCoConnDesc desc(const char* service, const char* user = nullptr, const char* password = nullptr) {
    ZoCoConnDesc d{};
    // The connection check upper-cases the name in place: it must be the
    // caller's own memory.
    std::strcpy(system_, kHost);
    d.systemName = system_;
    d.serviceName = service;
    d.userId = user;
    d.password = password;
    d.scopeName = "";
    d.callReportStatus = 1;
    d.networkType = ZOCO_NET_TCPIP;
    d.ReportStatus = record;
    return d;
  }

  // Sends text and reads it back from the echoing server.
  std::string echo(ZoCoHandle h, const std::string& text) {
    EXPECT_EQ(send_(h, text.data(), static_cast<std::int32_t>(text.size())), 0);
    EXPECT_EQ(flush_(h), 0);
    std::string back;
    while (back.size() < text.size()) {
      char buffer[256];
      std::int32_t count = 0;
      if (receive_(h, buffer, sizeof buffer, &count) != 0 || count <= 0) break;
      back.append(buffer, static_cast<std::size_t>(count));
    }
    return back;
  }

  bool saw(std::uint32_t number) const {
    for (const Seen& s : seen_)
      if (s.number == number) return true;
    return false;
  }

  Library lib_;
  ZoCoCreateFn create_;
  ZoCoDestroyFn destroy_;
  ZoCoConnectFn connect_;
  ZoCoDisconnectFn disconnect_;
  ZoCoSendFn send_;
  ZoCoFlushFn flush_;
  ZoCoReceiveFn receive_;
  ZoCoPeekFn peek_;
  ZoCoAliveFn alive_;
  ZoCoConnectionCheckFn check_;
  std::vector<Seen> seen_;
  char system_[16];
};

}  // namespace zw::wintest
