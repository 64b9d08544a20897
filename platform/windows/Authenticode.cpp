/*
 * Checks a file's Authenticode signature on Windows through WinVerifyTrust, showing no window and
 * skipping revocation checks, and turns the status, plus the signer subject on success, into a
 * CodeSignature. The verify call opens state that StateCloser closes with a second call when Check
 * leaves.
 */
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "os/windows/Wide.h"
#include "platform/Authenticode.h"
#include "platform/windows/AuthenticodeSubject.h"
#include "platform/windows/NativeTrust.h"

namespace Veridane::Platform::Authenticode {

namespace Native = Windows::Native;

namespace {

// Closes the verification state on every path once the verify call has returned.
class StateCloser {
public:
    StateCloser(GUID& action, Native::WINTRUST_DATA& data) : action_(action), data_(data) {}
    // Switches the same data to the close action and calls again; any exception is swallowed
    // because a destructor must not throw.
    ~StateCloser() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        try {
            static_cast<void>(Native::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_));
        } catch (...) {
        }
    }
    StateCloser(const StateCloser&) = delete;
    StateCloser& operator=(const StateCloser&) = delete;

private:
    GUID& action_;
    Native::WINTRUST_DATA& data_;
};

}  // namespace

Core::CodeSignature Check(const std::string& path) {
    std::wstring widePath = Os::Windows::Wide(path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = widePath.c_str();
    Native::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // Also rejects files whose signatures use MD2 or MD4 hashes.
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | Native::WTD_DISABLE_MD2_MD4;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

    // No window may be shown: the service has no desktop.
    LONG status = Native::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Built only after the verify call, so it closes the state that call opened; destroyed when
    // Check returns, it runs after Subject has used hWVTStateData.
    StateCloser closer(action, data);
    Core::Text subject;
    // The subject is read only when verification succeeded; otherwise it keeps its default value.
    if (status == 0) subject = Subject(data.hWVTStateData);
    return FromResult(status, subject);
}

}  // namespace Veridane::Platform::Authenticode
