/*
 * Maps each tone to its pill and banner colours as a (background, foreground) pair; Neutral and
 * any value outside the enum fall through to the grey pair.
 */
#include "ui/Theme.h"

namespace Veridane::Ui::Theme {

std::pair<Colour, Colour> ToneColors(Tone tone) noexcept {
    switch (tone) {
        case Tone::Ok: return {Rgb(0xE6EDF6), Rgb(0x274A75)};
        case Tone::Warn: return {Rgb(0xFBEFD8), Rgb(0x5C4200)};
        case Tone::Danger: return {Rgb(0xF6E2E2), Rgb(0x6C1F1F)};
        case Tone::Neutral: break;
    }
    return {Rgb(0xECEEF1), Rgb(0x5C6570)};
}

}  // namespace Veridane::Ui::Theme
