// The host's IPC line format: the fuzzer's bytes through the receive buffer
// in chunks the input chooses, and every line through ParseLine. A message
// must come back unchanged from the line IPCMessageToJson writes for it; a
// hello or registration from its own control line; the buffer hands out
// exactly the input's lines, none longer than the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "ipc_wire.h"

namespace {

using Kind = ipc::ParsedLine::Kind;

std::string DataOf(ipc::ParsedMessage& message) {
    const char* data = message.Item().data;
    return data == nullptr ? std::string("<null>") : std::string(data);
}

void CheckLine(std::string_view line) {
    ipc::ParsedLine parsed = ipc::ParseLine(line);
    if (parsed.kind == Kind::Message) {
        TagIPCMessageItem& item = parsed.message.Item();
        if (parsed.message.hasData != (item.data != nullptr)) fuzz::Fail("data pointer and flag disagree");
        std::string written = IPCMessageToJson(item);
        if (written.empty()) fuzz::Fail("a parsed message cannot be written");
        ipc::ParsedLine again = ipc::ParseLine(written);
        if (again.kind != Kind::Message) fuzz::Fail("a written message does not parse");
        const TagIPCMessageItem& a = parsed.message.item;
        const TagIPCMessageItem& b = again.message.Item();
        if (a.text != b.text || a.targetModule != b.targetModule || a.sourceModule != b.sourceModule ||
            a.msgId != b.msgId || a.msgParam != b.msgParam || a.auxA != b.auxA || a.auxB != b.auxB ||
            a.auxC != b.auxC || a.auxD != b.auxD || a.auxFlag != b.auxFlag) {
            fuzz::Fail("message fields changed in the round trip");
        }
        // The data crosses the interface as a C string: up to its first NUL.
        if (DataOf(parsed.message) != DataOf(again.message)) fuzz::Fail("message data changed in the round trip");
    } else if (parsed.kind == Kind::Hello || parsed.kind == Kind::Registered) {
        const std::string control = parsed.kind == Kind::Hello ? ipc::HelloLine(parsed.moduleCode)
                                                                 : ipc::RegisteredLine(parsed.moduleCode);
        const ipc::ParsedLine again = ipc::ParseLine(std::string_view(control).substr(0, control.size() - 1));
        if (again.kind != parsed.kind || again.moduleCode != parsed.moduleCode) fuzz::Fail("control line changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Byte 0 sets the chunk size the bytes arrive in; the rest is the stream.
    const std::size_t chunk = 1 + data[0] * 7u;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    ipc::LineBuffer buffer;
    std::size_t fed = 0, consumed = 0;
    bool tooLong = false;
    std::string line;
    while (!tooLong) {
        ipc::LineBuffer::Status status = buffer.Next(line);
        if (status == ipc::LineBuffer::Status::Line) {
            if (line.size() + 1 > ipc::kMaxLineBytes) fuzz::Fail("line beyond the limit handed out");
            if (line.find('\n') != std::string::npos) fuzz::Fail("line with a line break inside");
            if (consumed + line.size() >= fed || std::memcmp(stream + consumed, line.data(), line.size()) != 0 ||
                stream[consumed + line.size()] != '\n') {
                fuzz::Fail("line is not the next line of the stream");
            }
            consumed += line.size() + 1;
            CheckLine(line);
            continue;
        }
        if (status == ipc::LineBuffer::Status::TooLong) {
            const void* nl = std::memchr(stream + consumed, '\n', fed - consumed);
            const std::size_t pending = nl != nullptr ? static_cast<const char*>(nl) - (stream + consumed) + 1 : fed - consumed;
            if (pending <= ipc::kMaxLineBytes) fuzz::Fail("a line within the limit refused as too long");
            tooLong = true;
            break;
        }
        // Need more: the rest fed so far holds no line break.
        if (std::memchr(stream + consumed, '\n', fed - consumed) != nullptr) fuzz::Fail("a complete line withheld");
        if (fed == length) break;
        const std::size_t n = chunk < length - fed ? chunk : length - fed;
        buffer.Append(stream + fed, n);
        fed += n;
    }
    // The remainder, as the router would try it once the peer hangs up.
    if (!tooLong) CheckLine(std::string_view(stream + consumed, fed - consumed));
    return 0;
}
