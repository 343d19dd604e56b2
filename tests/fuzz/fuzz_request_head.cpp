// Fuzz target: the request head as the handshake guard reads it, whole and in two pieces. Both
// readings must agree on whether the head passes, a refusal carries one of the statuses the
// reader gives, and what passes keeps every byte read.
#include "websockets/request_head.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr qoru::ws::HeadBounds kBounds = {2048, 16, 256, 1024};

using Kind = qoru::ws::RequestHeadReader::Verdict::Kind;

bool knownStatus(unsigned status)
{
    return status == 400 || status == 413 || status == 414 || status == 431;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t split = data[0] % size;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    split = split > bytes.size() ? bytes.size() : split;

    qoru::ws::RequestHeadReader whole(kBounds);
    qoru::ws::RequestHeadReader::Verdict once = whole.take(bytes);

    qoru::ws::RequestHeadReader pieces(kBounds);
    qoru::ws::RequestHeadReader::Verdict twice = pieces.take(bytes.substr(0, split));
    if (twice.kind == Kind::More)
        twice = pieces.take(bytes.substr(split));

    if ((once.kind == Kind::Complete) != (twice.kind == Kind::Complete))
        __builtin_trap();
    for (const auto* verdict : {&once, &twice}) {
        if (verdict->kind == Kind::Refused && !knownStatus(verdict->status))
            __builtin_trap();
    }
    if (once.kind == Kind::Complete && whole.bytes() != bytes)
        __builtin_trap();
    return 0;
}
