#pragma once
// Windows declarations that MinGW-w64's headers lack or give in an older form, each checked
// against the documented x64 layout.
#include <windows.h>

#include <wintrust.h>

#include <cstddef>

extern "C" {

// netioapi.h, Windows 10 2004 and later; version 1 of the settings.
typedef struct _DNS_INTERFACE_SETTINGS {
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
} DNS_INTERFACE_SETTINGS;

DWORD WINAPI SetInterfaceDnsSettings(GUID Interface, const DNS_INTERFACE_SETTINGS* Settings);

// dnsapi.dll exports it without a header.
BOOL WINAPI DnsFlushResolverCache(void);

}  // extern "C"

static_assert(sizeof(DNS_INTERFACE_SETTINGS) == 64);
static_assert(offsetof(DNS_INTERFACE_SETTINGS, Flags) == 8);
static_assert(offsetof(DNS_INTERFACE_SETTINGS, Domain) == 16);
static_assert(offsetof(DNS_INTERFACE_SETTINGS, NameServer) == 24);
static_assert(offsetof(DNS_INTERFACE_SETTINGS, SearchList) == 32);
static_assert(offsetof(DNS_INTERFACE_SETTINGS, RegistrationEnabled) == 40);
static_assert(offsetof(DNS_INTERFACE_SETTINGS, QueryAdapterName) == 52);
static_assert(offsetof(DNS_INTERFACE_SETTINGS, ProfileNameServer) == 56);

namespace Veridane::Platform::Windows::Native {

inline constexpr ULONG DNS_INTERFACE_SETTINGS_VERSION1 = 1;
inline constexpr ULONG64 DNS_SETTING_IPV6 = 0x0001;
inline constexpr ULONG64 DNS_SETTING_NAMESERVER = 0x0002;

// wintrust.h of the current SDK: refuse MD2 and MD4 digests.
inline constexpr DWORD WTD_DISABLE_MD2_MD4 = 0x00002000;

// The current SDK's WINTRUST_DATA, which ends with the signature settings (MinGW's stops
// before them, at 80 bytes).
struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    ::WINTRUST_FILE_INFO* pFile;
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
};

static_assert(sizeof(WINTRUST_DATA) == 88);
static_assert(offsetof(WINTRUST_DATA, dwUIChoice) == 24);
static_assert(offsetof(WINTRUST_DATA, dwUnionChoice) == 32);
static_assert(offsetof(WINTRUST_DATA, pFile) == 40);
static_assert(offsetof(WINTRUST_DATA, dwStateAction) == 48);
static_assert(offsetof(WINTRUST_DATA, hWVTStateData) == 56);
static_assert(offsetof(WINTRUST_DATA, dwProvFlags) == 72);
static_assert(offsetof(WINTRUST_DATA, pSignatureSettings) == 80);
static_assert(sizeof(::WINTRUST_FILE_INFO) == 32);

}  // namespace Veridane::Platform::Windows::Native
