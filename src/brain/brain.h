// Brain documents: the project's brain/ folder copied into dist/brain with
// every Markdown file scrambled into a .brain file the host application reads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane::brain {

// Scrambles `data` (XOR with the 28-character brain key, repeating) and
// returns it in standard Base64.
std::string Encode(std::string_view data);

// A chunk size at which both the key (28 bytes) and a Base64 group (3 bytes)
// start over: a document streamed in chunks whose sizes, all but the last,
// are multiples of it encodes to the same text as the whole.
inline constexpr size_t kChunkMultiple = 84;

// Appends Encode(chunk) to `out`, growing it without reallocating when its
// capacity suffices (clear and reuse one string for a stream of chunks).
void EncodeAppend(std::string_view chunk, std::string& out);

// Copies the tree `src` to `dst` in lexical order without following links
// into folders; with `encode`, "x.md" becomes "x.brain" holding Encode of its
// text. Files are streamed, never loaded whole. A link is read through only to
// a regular file inside `src`; one leading outside, a FIFO, a socket or a
// device stops the copy. Every destination file is replaced atomically, never
// written through a link. Errors: "failed to read <path>: ...", or the
// folder/file error unchanged.
// What CopyBrainDir does with the .md documents.
enum class Documents {
  kEncoded,  // scrambled, as the host reads them
  kPlain,    // copied as they are
};

base::Status CopyBrainDir(const std::string& src, const std::string& dst, Documents documents);

}  // namespace norvane::brain
