// The trusted folder on Windows: the folder's own attributes, owner and
// access list, read through one handle that does not follow a link; the
// settings and the receipt judged the same way before they are read, and
// the run's outputs written to a new file beside the old one and moved
// over it, so that a reader finds the old file or the new one, never half
// of one.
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

// CREATOR OWNER (S-1-3-0): in an inherited entry, whoever makes the file.
const BYTE CreatorOwnerSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};

// Where a step fails, its own failure is the one kept, whatever the
// clean-up after it leaves in the last error.
os::FolderVerdict VerdictOf(os::FolderTrust trust, DWORD error = 0) {
    os::FolderVerdict verdict;
    verdict.trust = trust;
    verdict.error = error;
    return verdict;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Appends `separator` and the digits of `number` at `used`: the stdio
// formatter would bring the whole of mingw's printf into the exe.
std::size_t AppendNumber(char* text, std::size_t used, const char* separator, DWORD number) {
    while (*separator != '\0')
        text[used++] = *separator++;
    char digits[10];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0)
        text[used++] = digits[--count];
    return used;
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
    AceFacts facts{AceKind::Other, (header->AceFlags & INHERIT_ONLY_ACE) != 0, 0, false,
                   (header->AceFlags & OBJECT_INHERIT_ACE) != 0};
    *sid = nullptr;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        // Both kinds share the layout of the allowed one.
        auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        *sid = const_cast<DWORD*>(&ace->SidStart);
        facts.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? AceKind::Allow : AceKind::Deny;
        facts.mask = ace->Mask;
        facts.trustedSid = IsTrusted(*sid, asking) || ::EqualSid(*sid, const_cast<BYTE*>(CreatorOwnerSid));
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
    // "DIR\" and "DIR\." name DIR itself, never what a junction there
    // leads to; "C:\" stays the drive's root.
    char own[MAX_PATH + 1];
    std::size_t length = std::strlen(path);
    if (length > MAX_PATH)
        return VerdictOf(FolderTrust::Unreadable, ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(own, path, length + 1);
    while (length > 1 && !(length == 3 && own[1] == ':') &&
           (IsSeparator(own[length - 1]) || (own[length - 1] == '.' && IsSeparator(own[length - 2]))))
        own[--length] = '\0';
    FolderVerdict verdict;
    HANDLE folder = ::CreateFileA(own, READ_CONTROL | FILE_READ_ATTRIBUTES,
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

FolderVerdict LoadTrustedFile(const char* path, char* buffer, DWORD capacity, DWORD* length) {
    // The attributes first: a pipe's or a device's name is never opened.
    DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = ::GetLastError();
        return VerdictOf(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FolderTrust::Missing
                                                                                         : FolderTrust::Unreadable,
                         error);
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return VerdictOf(FolderTrust::Link);
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return VerdictOf(FolderTrust::NoFile);
    HANDLE file = ::CreateFileA(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return VerdictOf(FolderTrust::Unreadable, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION information;
    FolderVerdict verdict = VerdictOf(FolderTrust::Trusted);
    if (::GetFileType(file) != FILE_TYPE_DISK)
        verdict = VerdictOf(FolderTrust::NoFile);
    else if (!::GetFileInformationByHandle(file, &information))
        verdict = VerdictOf(FolderTrust::Unreadable, ::GetLastError());
    else if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        verdict = VerdictOf(FolderTrust::NoFile);
    else
        JudgeSecurity(file, &verdict);
    DWORD count = 0;
    while (verdict.trust == FolderTrust::Trusted) {
        char extra;
        bool full = count == capacity;
        DWORD got = 0;
        if (!::ReadFile(file, full ? &extra : buffer + count, full ? 1 : capacity - count, &got, nullptr))
            verdict = VerdictOf(FolderTrust::Unreadable, ::GetLastError());
        else if (got == 0)
            break;
        else if (full)
            verdict = VerdictOf(FolderTrust::TooLarge);
        else
            count += got;
    }
    ::CloseHandle(file);
    if (verdict.trust == FolderTrust::Trusted)
        *length = count;
    return verdict;
}

// The folders on the way are looked at for junctions and symbolic links: one
// is followed only where it stands in a folder that no one else may change.
FolderVerdict OpenOutputFile(const char* path, bool ownerOnly, OutputFile* output) {
    (void)ownerOnly;  // a new file takes its folder's rights, which are the trusted's alone
    *output = OutputFile{};
    char* name = nullptr;
    DWORD length = ::GetFullPathNameA(path, MAX_PATH + 1, output->name, &name);
    if (length == 0 || length > MAX_PATH) {
        DWORD error = length == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
        *output = OutputFile{};
        return VerdictOf(FolderTrust::Unreadable, error);
    }
    if (name == nullptr || *name == '\0' || name == output->name) {
        *output = OutputFile{};
        return VerdictOf(FolderTrust::NoFile);
    }
    char folder[MAX_PATH + 1];
    std::size_t folderLength = static_cast<std::size_t>(name - output->name);
    if (folderLength > 1 && !(folderLength == 3 && output->name[1] == ':'))
        --folderLength;  // the separator before the name
    std::memcpy(folder, output->name, folderLength);
    folder[folderLength] = '\0';
    FolderVerdict verdict = VerdictOf(FolderTrust::Trusted);
    for (std::size_t end = 3; end < folderLength && verdict.trust == FolderTrust::Trusted; ++end) {
        if (!IsSeparator(folder[end]))
            continue;
        char way[MAX_PATH + 1];
        std::memcpy(way, folder, end);
        way[end] = '\0';
        DWORD attributes = ::GetFileAttributesA(way);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            continue;
        std::size_t parent = end - 1;
        while (parent > 2 && !IsSeparator(way[parent]))
            --parent;
        way[parent == 2 ? 3 : parent] = '\0';
        if (TrustOfFolder(way).trust != FolderTrust::Trusted)
            verdict = VerdictOf(FolderTrust::Link);
    }
    if (verdict.trust == FolderTrust::Trusted)
        verdict = TrustOfFolder(folder);
    if (verdict.trust != FolderTrust::Trusted) {
        verdict.inFolder = true;
        *output = OutputFile{};
        return verdict;
    }
    HANDLE existing = ::CreateFileA(output->name, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION information;
        if (::GetFileType(existing) != FILE_TYPE_DISK)
            verdict = VerdictOf(FolderTrust::NoFile);
        else if (!::GetFileInformationByHandle(existing, &information))
            verdict = VerdictOf(FolderTrust::Unreadable, ::GetLastError());
        else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            verdict = VerdictOf(FolderTrust::Link);
        else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            verdict = VerdictOf(FolderTrust::NoFile);
        ::CloseHandle(existing);
    } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
        verdict = VerdictOf(FolderTrust::Unreadable, ::GetLastError());
    }
    if (verdict.trust != FolderTrust::Trusted) {
        *output = OutputFile{};
        return verdict;
    }
    // The new file's name is this process's and this moment's, and it is
    // made with CREATE_NEW, so nothing already there is written through.
    std::size_t used = std::strlen(output->name);
    std::memcpy(output->temporary, output->name, used);
    used = AppendNumber(output->temporary, AppendNumber(output->temporary, used, ".new-", ::GetCurrentProcessId()),
                        "-", ::GetTickCount());
    output->temporary[used] = '\0';
    HANDLE file = ::CreateFileA(output->temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        *output = OutputFile{};
        return VerdictOf(FolderTrust::Unwritable, error);
    }
    output->file = reinterpret_cast<std::intptr_t>(file);
    return verdict;
}

namespace {

// The bytes whole, or the failure's number, with the step in `failedCall`.
DWORD WriteAll(OutputFile* output, const char* bytes, DWORD length) {
    HANDLE file = reinterpret_cast<HANDLE>(output->file);
    DWORD failure = 0;
    output->failedCall = nullptr;
    for (DWORD done = 0; failure == 0 && done < length;) {
        DWORD written = 0;
        if (!::WriteFile(file, bytes + done, length - done, &written, nullptr))
            failure = ::GetLastError();
        else if (written == 0)
            failure = ERROR_WRITE_FAULT;
        done += written;
        output->failedCall = failure != 0 ? "WriteFile" : nullptr;
    }
    return failure;
}

}  // namespace

BOOL WriteOutputFile(OutputFile* output, const char* bytes, DWORD length) {
    DWORD failure = WriteAll(output, bytes, length);
    if (failure != 0)
        ::SetLastError(failure);
    return failure == 0;
}

BOOL StoreOutputFile(OutputFile* output, const char* bytes, DWORD length) {
    HANDLE file = reinterpret_cast<HANDLE>(output->file);
    DWORD failure = WriteAll(output, bytes, length);
    if (failure == 0 && !::FlushFileBuffers(file)) {
        failure = ::GetLastError();
        output->failedCall = "FlushFileBuffers";
    }
    if (!::CloseHandle(file) && failure == 0) {
        failure = ::GetLastError();
        output->failedCall = "CloseHandle";
    }
    output->file = -1;
    if (failure == 0 && !::MoveFileExA(output->temporary, output->name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        failure = ::GetLastError();
        output->failedCall = "MoveFileExA";
    }
    if (failure == 0)
        return TRUE;
    ::DeleteFileA(output->temporary);
    ::SetLastError(failure);
    return FALSE;
}

void AbandonOutputFile(OutputFile* output) {
    if (output->file == -1)
        return;
    ::CloseHandle(reinterpret_cast<HANDLE>(output->file));
    ::DeleteFileA(output->temporary);
    output->file = -1;
}

}  // namespace os
