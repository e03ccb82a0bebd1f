// Each action word's key on every OS, in the one table both desktops read,
// so that a word cannot press a key on one build and nothing on the other.
// Plain numbers, so that portable code needs no OS header: Windows
// virtual-key codes and X11 keysyms are fixed, published values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace revazov {

struct ActionKey {
  std::string_view word;
  std::uint8_t virtualKey;  // Windows
  std::uint32_t keysym;     // X11
  // Slide keys would land in whatever window is in front, so they are
  // pressed only while a slideshow is there; media and volume keys go to
  // the system wherever the focus is.
  bool needsSlideshow;
};

inline constexpr std::array<ActionKey, 5> actionKeys{{
    {"previous", 0x25 /* VK_LEFT */, 0xFF51 /* XK_Left */, true},
    {"next", 0x27 /* VK_RIGHT */, 0xFF53 /* XK_Right */, true},
    {"play", 0xB3 /* VK_MEDIA_PLAY_PAUSE */, 0x1008FF14 /* XF86XK_AudioPlay */, false},
    {"up", 0xAF /* VK_VOLUME_UP */, 0x1008FF13 /* XF86XK_AudioRaiseVolume */, false},
    {"down", 0xAE /* VK_VOLUME_DOWN */, 0x1008FF11 /* XF86XK_AudioLowerVolume */, false},
}};

// The key of an action word, matched exactly; null when it is none.
constexpr ActionKey const* actionKey(std::string_view word) {
  for (auto const& key : actionKeys) {
    if (key.word == word) return &key;
  }
  return nullptr;
}

}  // namespace revazov
