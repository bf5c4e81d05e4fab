// The stages of the effect chain. Each allocates its output through the
// byte-buffer pair, lets the library fill it, and on success makes it the
// current frame; the library never sees a buffer of another size.
#include "effects/EffectChain.h"

#include <cstddef>

#include "base/ByteBuffer.h"
#include "base/FrameSize.h"
#include "effects/EffectTable.h"

namespace {

constexpr std::int32_t BACK_FLAG = 1;  // meaning belongs to the library; always 1

// The library's output becomes the current frame; on failure it is dropped.
void KeepOutputIf(std::int32_t result, std::uint8_t** frame, std::uint8_t** output) {
    if (result != 0) {
        FreeBytes(frame);
        *frame = *output;
        *output = nullptr;
    } else {
        FreeBytes(output);
    }
}

}  // namespace

void RunEffectStage(AlgoLibManager& libs, std::int32_t algoType, std::uint8_t** frame, std::int32_t width,
                    std::int32_t height, std::int32_t& algoResult) {
    // The background has a stage of its own (RunBackgroundStage).
    const EffectRow* effect = EffectOf(algoType);
    if (effect == nullptr || effect->backgroundStage) return;
    const AlgoLibEntry& entry = libs.*(effect->entry);
    if (frame == nullptr || entry.handle == nullptr || *frame == nullptr) return;
    algoResult = 0;
    std::size_t bytes = 0;
    std::uint8_t* output = nullptr;
    if (!BgrFrameBytes(width, height, bytes) || !AllocBytes(&output, bytes)) return;
    // The manager's calls catch whatever a library lets out.
    algoResult = libs.ProcessPlain(algoType, *frame, output);
    KeepOutputIf(algoResult, frame, &output);
}

void RunBackgroundStage(AlgoLibManager& libs, std::uint8_t** frame, std::int32_t width, std::int32_t height,
                        std::int32_t noPicture, std::uint8_t* backImg, std::int32_t& algoResult) {
    if (frame == nullptr || libs.back.handle == nullptr || *frame == nullptr) return;
    std::size_t bytes = 0;
    std::uint8_t* output = nullptr;
    if (!BgrFrameBytes(width, height, bytes) || !AllocBytes(&output, bytes)) return;
    algoResult = libs.ProcessBack(*frame, output, noPicture, noPicture != 0 ? nullptr : backImg, BACK_FLAG);
    KeepOutputIf(algoResult, frame, &output);
}
