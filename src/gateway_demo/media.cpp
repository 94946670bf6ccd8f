/*
 * Makes the demo's media in memory: a QR code, a drawn picture and a synthesized sound. Both
 * images are painted into a plain pixel buffer, row by row without padding, and pass through the
 * same PNG writer; the sound is computed sample by sample and put behind a WAV header. The picture
 * and the sound are built on first use in function-local statics, which C++ initializes once even
 * when threads race, and callers share them by reference. The QR code is made anew for each text.
 */
#include "gateway_demo/media.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/crypto.h"

namespace gateway_demo {
namespace {

// Writes 8-bit gray (channels 1) or RGB (channels 3) pixels as PNG bytes; empty on
// failure. The simplified writer of libpng needs no error jumps.
std::string png_bytes(int width, int height, int channels, const std::vector<uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer, libpng only works out the size needed; the second call writes the bytes. The 0
  // after `size` asks for no conversion to 8 bits, and the 0 after the pixels means rows that
  // follow each other without gaps.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) || size == 0) return "";
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return "";
  out.resize(size);
  return out;
}

constexpr int k_qr_module_px = 6;  // a phone reads it easily from a laptop screen
constexpr int k_qr_margin = 4;     // modules of white around the code, as readers expect

}  // namespace

std::string qr_png_data_url(const std::string& text) {
  // Version 0 lets the library pick the smallest code that fits the text. The unique_ptr frees the
  // code on each way out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!qr) return "";
  const int modules = qr->width;
  // The margin counts on both sides: a code of 21 modules gives (21 + 8) * 6 = 174 pixels a side.
  const int side = (modules + 2 * k_qr_margin) * k_qr_module_px;
  // Starts all white, so only dark modules need painting and the margin needs no step of its own.
  std::vector<uint8_t> pixels(static_cast<size_t>(side) * side, 255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!(qr->data[y * modules + x] & 1)) continue;  // bit 0: a dark module
      for (int dy = 0; dy < k_qr_module_px; ++dy) {
        // Module (0, 0) starts at pixel (24, 24), after four margin modules of 6 pixels. Each pass
        // fills one row of its square.
        const int py = (y + k_qr_margin) * k_qr_module_px + dy;
        const int px = (x + k_qr_margin) * k_qr_module_px;
        std::fill_n(pixels.begin() + static_cast<long>(py) * side + px, k_qr_module_px, 0);
      }
    }
  }
  std::string png = png_bytes(side, side, 1, pixels);
  if (png.empty()) return "";
  return "data:image/png;base64," + core::base64_encode(png);
}

const std::string& demo_photo_png() {
  // A blue armchair on a light backdrop: enough to tell a picture arrived.
  static const std::string png = [] {
    const int w = 480, h = 320;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
      auto* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = r, p[1] = g, p[2] = b;
    };
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The backdrop darkens downwards, from 235 in the top row to 196 in the last, with a
        // little more blue.
        const auto shade = static_cast<uint8_t>(235 - y * 40 / h);
        put(x, y, shade, shade, static_cast<uint8_t>(std::min(255, shade + 12)));
        const bool seat = x >= 130 && x < 350 && y >= 170 && y < 230;
        const bool back = x >= 150 && x < 330 && y >= 80 && y < 180;
        const bool arms = ((x >= 110 && x < 150) || (x >= 330 && x < 370)) && y >= 130 && y < 230;
        const bool legs = ((x >= 135 && x < 150) || (x >= 330 && x < 345)) && y >= 230 && y < 265;
        const bool floor_shadow = std::abs(x - 240) < 150 && y >= 262 && y < 272;
        // Later shapes paint over earlier ones: the seat and arms cover the edges of the back, and
        // the shadow covers the last three rows of the legs.
        if (back) put(x, y, 38, 84, 170);
        if (seat || arms) put(x, y, 30, 70, 150);
        if (legs) put(x, y, 90, 60, 40);
        if (floor_shadow) put(x, y, 180, 180, 190);
      }
    }
    return png_bytes(w, h, 3, px);
  }();
  return png;
}

const std::string& demo_voice_wav() {
  // A hum in syllables, like a voice heard from afar; a transcriber finds no words in it.
  static const std::string wav = [] {
    const uint32_t rate = 8000;
    // Taken from demo_voice_seconds(), so the stated length and the sound cannot drift apart: 3 s
    // give 24000 samples, or 48000 bytes.
    const uint32_t samples = rate * static_cast<uint32_t>(demo_voice_seconds());
    std::string data;
    data.reserve(samples * 2);
    for (uint32_t i = 0; i < samples; ++i) {
      const double t = static_cast<double>(i) / rate;
      // Only the positive half of a 2.2 Hz wave is kept, which leaves a silence of about 0.23 s
      // after each syllable.
      const double syllable = std::max(0.0, std::sin(t * 2 * M_PI * 2.2));
      const double pitch = 170 + 30 * std::sin(t * 2 * M_PI * 0.7);
      const double v = syllable * (0.6 * std::sin(t * 2 * M_PI * pitch) + 0.3 * std::sin(t * 4 * M_PI * pitch));
      // The two tones add up to at most 0.9, so a sample stays within ±8100 and fits 16 bits. WAV
      // wants the low byte first.
      const auto s = static_cast<int16_t>(v * 9000);
      data.push_back(static_cast<char>(s & 0xff));
      data.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    auto u32 = [](uint32_t v) {
      return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                         static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    };
    auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    // The RIFF size leaves out its own 8-byte start: 36 bytes of remaining header plus the data,
    // here 48036.
    std::string out = "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVE";
    // Format 1 is plain PCM, followed by one channel, the sample rate, bytes per second, bytes per
    // sample and bits per sample.
    out += "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) + u16(16);
    out += "data" + u32(static_cast<uint32_t>(data.size())) + data;
    return out;
  }();
  return wav;
}

int demo_voice_seconds() { return 3; }

}  // namespace gateway_demo
