// Every part of zelwire.h in use, as a C++ program would use it: compiled by
// the tests in each language mode with every warning an error.
#include "zelwire/zelwire.h"

#include <cstdio>
#include <cstring>

namespace {

// Declared extern "C" with ZELWIRE_CALL so that it fits the ReportStatus field it is stored in
// below.
extern "C" int32_t ZELWIRE_CALL onStatus(ZoCoStatus* status) {
  std::printf("%u %u %d %s\n", static_cast<unsigned>(status->statusValue),
              static_cast<unsigned>(zelwireMessageNumber(status->message)),
              zelwireMessageClass(status->message), zelwireMessageText(status->message));
  return 0;
}

}  // namespace

// The prior declaration gives the definition one, so a missing-declaration warning cannot fail the
// build.
int useHeader(void* ordinalSymbol);
int useHeader(void* ordinalSymbol) {
  const int32_t codes[] = {ZOCO_RC_OK, ZOCO_RC_YES, ZOCO_RC_NO_DATA, ZOCO_RC_BAD_HANDLE,
                           ZOCO_RC_NO_ADDRESS, ZOCO_RC_NO_RESOURCE, ZOCO_RC_INVALID,
                           ZOCO_RC_MAPPER_FAILED, ZOCO_RC_CANCELLED, ZOCO_RC_FAILED};
  for (int32_t code : codes) std::puts(zelwireResultText(code));
  std::printf("%s %lu\n", ZELWIRE_VERSION_STRING, static_cast<unsigned long>(ZELWIRE_VERSION_NUMBER));

  ZelwireExports linked, loaded;
  // One export table is filled from zelwireOrdinal and the other from the caller's symbol, and
  // either bind failing returns 1.
  if (!zelwireBind(&linked, zelwireOrdinal)) return 1;
  if (!zelwireBindSymbol(&loaded, ordinalSymbol)) return 1;
  // The loaded table's version is compared only when it has a version entry.
  if (loaded.version && loaded.version() != ZELWIRE_VERSION_NUMBER) return 1;

  ZoCoConnDesc desc;
  std::memset(&desc, 0, sizeof desc);
  desc.systemName = "LOCALHOST";
  desc.serviceName = "as-central";
  desc.networkType = ZOCO_NET_TCPIP;
  desc.callReportStatus = 1;
  desc.ReportStatus = onStatus;
  ZoCoHandle h = linked.create();
  char buffer[16];
  int32_t count = 0;
  // Send and receive run only after a successful connect, and destroy runs on the handle either
  // way.
  if (linked.connect(h, &desc) == ZOCO_RC_OK) {
    linked.send(h, "x", 1);
    linked.receive(h, buffer, static_cast<int32_t>(sizeof buffer), &count);
  }
  linked.destroy(h);
  // The three constants are summed only so each one is used, and a positive sum returns 0.
  return QVXCO_SIGNON_TEXT_TOO_LONG + QVX_NO_LOCAL_PORT + QVXLINKW_LINK_ERROR > 0 ? 0 : 1;
}
