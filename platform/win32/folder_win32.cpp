// The trusted folder on Windows: the folder's own attributes, owner and
// access list, read through one handle that does not follow a link.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>

#include "platform/folder_api.h"
#include "platform/win32/windows_rules.h"

namespace {

// SYSTEM (S-1-5-18) and the Administrators (S-1-5-32-544), as the bytes of
// their SIDs, so that no name is looked up.
const BYTE SystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const BYTE AdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

// The user SID of this process's token, in `buffer`; null where it cannot
// be read, and then only SYSTEM and the Administrators are trusted.
PSID AskingAccount(BYTE* buffer, DWORD capacity) {
    HANDLE token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD length = 0;
    BOOL read = ::GetTokenInformation(token, TokenUser, buffer, capacity, &length);
    ::CloseHandle(token);
    return read ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid : nullptr;
}

bool IsTrusted(PSID sid, PSID asking) {
    return ::EqualSid(sid, const_cast<BYTE*>(SystemSid)) || ::EqualSid(sid, const_cast<BYTE*>(AdministratorsSid)) ||
           (asking != nullptr && ::EqualSid(sid, asking));
}

void NameSid(PSID sid, os::FolderVerdict* verdict) {
    LPSTR text = nullptr;
    if (::ConvertSidToStringSidA(sid, &text)) {
        std::size_t length = std::strlen(text);
        length = length < sizeof verdict->who - 1 ? length : sizeof verdict->who - 1;
        std::memcpy(verdict->who, text, length);
        ::LocalFree(text);
    }
}

AceFacts FactsOf(const ACE_HEADER* header, PSID asking, PSID* sid) {
    AceFacts facts{AceKind::Other, (header->AceFlags & INHERIT_ONLY_ACE) != 0, 0, false};
    *sid = nullptr;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        // Both kinds share the layout of the allowed one.
        auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        *sid = const_cast<DWORD*>(&ace->SidStart);
        facts.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? AceKind::Allow : AceKind::Deny;
        facts.mask = ace->Mask;
        facts.trustedSid = IsTrusted(*sid, asking);
    }
    return facts;
}

// The verdict on an open folder's owner and access list.
void JudgeSecurity(HANDLE folder, os::FolderVerdict* verdict) {
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD failed = ::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &acl, nullptr, &descriptor);
    if (failed != ERROR_SUCCESS) {
        verdict->trust = os::FolderTrust::Unreadable;
        verdict->error = failed;
        return;
    }
    BYTE account[256];
    PSID asking = AskingAccount(account, sizeof account);
    if (owner == nullptr || !IsTrusted(owner, asking)) {
        verdict->trust = os::FolderTrust::ForeignOwner;
        if (owner != nullptr)
            NameSid(owner, verdict);
    } else if (acl == nullptr) {
        // No access list at all: everyone may do anything.
        verdict->trust = os::FolderTrust::OthersMayChange;
    } else {
        verdict->trust = os::FolderTrust::Trusted;
        for (WORD i = 0; i < acl->AceCount; ++i) {
            void* entry = nullptr;
            PSID sid = nullptr;
            AceFacts facts{AceKind::Other, false, 0, false};
            if (::GetAce(acl, i, &entry))
                facts = FactsOf(static_cast<const ACE_HEADER*>(entry), asking, &sid);
            if (FirstForeignChange(&facts, 1) == 0) {
                verdict->trust = os::FolderTrust::OthersMayChange;
                if (sid != nullptr)
                    NameSid(sid, verdict);
                break;
            }
        }
    }
    ::LocalFree(descriptor);
}

}  // namespace

namespace os {

FolderVerdict TrustOfFolder(const char* path) {
    FolderVerdict verdict;
    HANDLE folder = ::CreateFileA(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        verdict.trust = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FolderTrust::Missing
                                                                                       : FolderTrust::Unreadable;
        verdict.error = error;
        return verdict;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(folder, &information)) {
        verdict.error = ::GetLastError();
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        verdict.trust = FolderTrust::Link;
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        verdict.trust = FolderTrust::NoFolder;
    } else {
        JudgeSecurity(folder, &verdict);
    }
    ::CloseHandle(folder);
    return verdict;
}

}  // namespace os
