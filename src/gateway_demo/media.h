// The demo gateway's pictures and sounds: the pairing QR code and the media that the
// simulated contacts send, all made here so that nothing is fetched from anywhere.
#pragma once
#include <string>

namespace gateway_demo {

// The QR code of `text` as a PNG image written as a data address
// ("data:image/png;base64,..."); empty if the text cannot be encoded.
std::string qr_png_data_url(const std::string& text);

// A small product photo (PNG bytes) for the contact who sends a picture. Built once.
const std::string& demo_photo_png();

// A short voice note (WAV bytes, 8 kHz mono) for the contact who sends audio, and its
// length in seconds. Built once.
const std::string& demo_voice_wav();
int demo_voice_seconds();

}  // namespace gateway_demo
