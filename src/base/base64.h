// Base64 (RFC 4648's standard alphabet), for blobs in the relay's messages and a WebSocket
// handshake's key.
#pragma once

#include <string>
#include <string_view>

namespace velnor {

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding and no line breaks.
void appendBase64(std::string& out, std::string_view bytes);
// Standard base64: padding required, CR and LF skipped anywhere, spare low bits of the last
// character ignored. Appends to `out`; false (with `out` partly written) when the text is invalid.
bool decodeBase64(std::string_view text, std::string& out);

}  // namespace velnor
