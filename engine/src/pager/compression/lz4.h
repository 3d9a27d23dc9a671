// The engine's own LZ4 block codec. The compressor's output is part of the file format, so it is
// a fixed greedy single-pass algorithm rather than whatever a library version happens to emit;
// the decoder reads any valid LZ4 block and never touches memory outside its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "traits/error.h"

namespace quorvel {

// Room `lz4_compress_into` may need for an input of `input_len` bytes.
constexpr size_t lz4_compress_bound(size_t input_len) { return input_len + input_len / 255 + 16; }

// Compresses `input` into `out`, which must hold lz4_compress_bound(input.size()) bytes; returns
// the block's length.
size_t lz4_compress_into(std::span<const uint8_t> input, uint8_t* out);

// Compresses `input` into one LZ4 block. Cannot fail.
std::vector<uint8_t> lz4_compress(std::span<const uint8_t> input);

// Decodes an LZ4 block into at most `declared_size` bytes. The result may be shorter than the
// declared size; input left over once the output is full is ignored.
Result<std::vector<uint8_t>> lz4_decompress(std::span<const uint8_t> block, size_t declared_size);
// The same into `out`, which holds `declared_size` bytes; returns the decoded length. Bytes of
// `out` past that length may have been written and hold nothing meaningful.
Result<size_t> lz4_decompress_into(std::span<const uint8_t> block, uint8_t* out, size_t declared_size);

}  // namespace quorvel
