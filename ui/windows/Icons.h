#pragma once
// The program's icons, from its embedded .ico files, at the size a caller needs.
#include <windows.h>

namespace Veridane::Ui::Icons {

// The icon of the embedded file at `size` pixels, made from the file's best image for that
// size (scaled when the file has none as large). Null when the resource is missing, which is
// tried again at the next call, or when its image cannot become an icon, which is kept.
// Handles live as long as the process.
HICON Load(const wchar_t* name, int size);

}  // namespace Veridane::Ui::Icons
