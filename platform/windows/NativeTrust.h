/*
 * Declares the signature-verification functions of wintrust.dll as bindings looked up on first
 * call, and CertGetNameStringW as a load-time import. None of them keeps the last error, so
 * callers judge by return values alone.
 */
#pragma once
// Bindings of code-signature verification.
#include <windows.h>

#include <wincrypt.h>
#include <wintrust.h>

#include "platform/windows/Native.h"
#include "platform/windows/Win32Declarations.h"

namespace Veridane::Platform::Windows::Native {

VD_NATIVE_BY_NAME(L"wintrust.dll", WinVerifyTrust, NotKept);
VD_NATIVE_BY_NAME(L"wintrust.dll", WTHelperProvDataFromStateData, NotKept);
VD_NATIVE_BY_NAME(L"wintrust.dll", WTHelperGetProvSignerFromChain, NotKept);
VD_NATIVE_BY_NAME(L"wintrust.dll", WTHelperGetProvCertFromChain, NotKept);
VD_NATIVE_IMPORTED(CertGetNameStringW, NotKept);

}  // namespace Veridane::Platform::Windows::Native
