/*
 * Reads the subject of the certificate that signed a file from a trust verification's state
 * handle. It walks from the state to the provider data, then to the first signer and its own
 * certificate, and returns that certificate's name as UTF-8 text. A missing link or an empty name
 * gives none.
 */
#include <windows.h>

#include <wincrypt.h>
#include <wintrust.h>

#include <string>

#include "os/windows/Wide.h"
#include "platform/windows/AuthenticodeSubject.h"
#include "platform/windows/NativeTrust.h"

namespace Veridane::Platform::Authenticode {

namespace Native = Windows::Native;

Core::Text Subject(HANDLE verificationState) {
    CRYPT_PROVIDER_DATA* provider = Native::WTHelperProvDataFromStateData(verificationState);
    if (!provider) return std::nullopt;
    // Index 0 with FALSE and 0 picks the first primary signer, not a countersigner.
    CRYPT_PROVIDER_SGNR* signer = Native::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!signer) return std::nullopt;
    // Certificate 0 is the signing certificate itself.
    CRYPT_PROVIDER_CERT* certificate = Native::WTHelperGetProvCertFromChain(signer, 0);
    if (!certificate || !certificate->pCert) return std::nullopt;

    DWORD nameType = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // With no buffer the call returns the length needed, the terminating null included, so 1 means
    // an empty name.
    DWORD length = Native::CertGetNameStringW(certificate->pCert, CERT_NAME_RDN_TYPE, 0, &nameType, nullptr, 0);
    if (length <= 1) return std::nullopt;
    std::wstring name(length, L'\0');
    length = Native::CertGetNameStringW(certificate->pCert, CERT_NAME_RDN_TYPE, 0, &nameType, name.data(), length);
    if (length <= 1) return std::nullopt;
    // wcsnlen drops the terminating null before the text is narrowed.
    return Os::Windows::Narrow(std::wstring_view(name.data(), wcsnlen(name.data(), length)));
}

}  // namespace Veridane::Platform::Authenticode
