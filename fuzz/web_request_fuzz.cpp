// Fuzzes the web host's request decision and frame reader over arbitrary bytes. A request decision
// only hands out what the rules allow (an asset path that keeps every path rule, a WebSocket key of 16
// to 128 bytes, one of the host's fixed answers), bytes before the blank line only wait, and the
// same bytes read as a stream of page frames give frames that lie inside the bytes, within the limits,
// whose every shorter prefix waits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "web/web_request.h"
#include "web/web_socket.h"

namespace {

using fuzz_support::check;
using namespace qarvi::web;

constexpr std::string_view kToken = "00000000000000000000000000000000000000000000000000000000000000ff";

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool fixed_answer(const Answer& answer) {
  for (const Answer& known :
       {kInvalidAssetPath, kHostRejected, kNotFound, kMethodNotAllowed, kRequestTooLarge}) {
    if (answer.status == known.status && answer.body == known.body) return true;
  }
  return false;
}

void check_request(std::string_view bytes, uint64_t limit) {
  const RequestContext context{8080, kToken, "index.html", limit};
  const RequestDecision decision = decide_request(bytes, context);
  switch (decision.action) {
    case RequestAction::kAsset:
      check(asset_path_valid(decision.asset_path));
      check(decision.asset_path == "index.html" || inside(decision.asset_path, bytes));
      break;
    case RequestAction::kUpgrade:
      check(decision.websocket_key.size() >= 16 && decision.websocket_key.size() <= 128);
      check(inside(decision.websocket_key, bytes));
      break;
    case RequestAction::kAnswer:
      check(fixed_answer(decision.answer));
      break;
    default:
      break;
  }
  const size_t blank = bytes.find("\r\n\r\n");
  if (bytes.size() <= limit && blank != std::string_view::npos) {
    // Everything before the blank line is complete only once the line arrives.
    const RequestDecision early = decide_request(bytes.substr(0, blank + 3), context);
    check(early.action == RequestAction::kWait);
  }
}

void check_frames(const uint8_t* data, size_t size, uint64_t max_message) {
  size_t offset = 0;
  while (size - offset >= 2) {
    FrameHeader header;
    const FrameState state = read_frame_header(data + offset, size - offset, max_message, &header);
    if (state != FrameState::kComplete) break;
    check(header.frame_length <= size - offset && header.payload_length <= max_message);
    check(header.header_length == 6 || header.header_length == 8 || header.header_length == 14);
    check(header.opcode == kOpText || header.opcode >= kOpClose);
    FrameHeader shorter;
    check(read_frame_header(data + offset, header.frame_length - 1, max_message, &shorter) ==
          FrameState::kIncomplete);
    if (header.opcode == kOpText)
      text_message_valid(data + offset + header.header_length, header.payload_length);
    offset += header.frame_length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t limit = 1024 + data[0] * 256u;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  check_request(bytes, limit);
  check_frames(data + 1, size - 1, data[0] * 64u);
  return 0;
}
