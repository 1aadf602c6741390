// What the request server asks of a connection beyond its bytes: has its
// peer gone, and which user holds the other end. The user is that of the
// process that owns the peer's end: its pid from the system's TCP table,
// then the user in that process's token.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/socket.h"

namespace {

SOCKET sock(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// The pid that owns the local end `address`:`port` connected to
// `remoteAddress`:`remotePort` (all in network order), 0 when none does.
DWORD owningProcess(DWORD address, DWORD port, DWORD remoteAddress, DWORD remotePort) {
    std::vector<char> table(16384);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(table.size());
        DWORD result = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET,
                                           TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            table.resize(size + 4096);
            continue;
        }
        if (result != NO_ERROR) return 0;
        auto* rows = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            // The port fields hold a network-order port in their low 16 bits.
            if (row.dwLocalAddr == address && (row.dwLocalPort & 0xffff) == port &&
                row.dwRemoteAddr == remoteAddress && (row.dwRemotePort & 0xffff) == remotePort) {
                return row.dwOwningPid;
            }
        }
        return 0;
    }
    return 0;
}

std::string userOfProcess(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return "";
    HANDLE token = nullptr;
    std::string user;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<char> info(size);
        char* text = nullptr;
        if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size) &&
            ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
            user = text;
            LocalFree(text);
        }
        CloseHandle(token);
    }
    CloseHandle(process);
    return user;
}

}  // namespace

bool isOutOfDescriptorsError(int error) {
    return error == WSAEMFILE || error == WSAENOBUFS;
}

bool peerHasClosed(SocketHandle socket) {
    bool ready = false;
    int result = waitReadableMany(&socket, 1, 0, &ready);
    if (result < 0) return true;
    if (!ready) return false;
    char byte;
    int got = recv(sock(socket), &byte, 1, MSG_PEEK);
    return got == 0 || (got == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

std::string loopbackPeerUser(SocketHandle connection) {
    sockaddr_in local{};
    sockaddr_in remote{};
    int length = sizeof local;
    if (getsockname(sock(connection), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return "";
    }
    length = sizeof remote;
    if (getpeername(sock(connection), reinterpret_cast<sockaddr*>(&remote), &length) != 0) {
        return "";
    }
    // The peer's row: its local end is the connection's remote address.
    DWORD pid = owningProcess(remote.sin_addr.s_addr, remote.sin_port, local.sin_addr.s_addr,
                              local.sin_port);
    return pid == 0 ? "" : userOfProcess(pid);
}

unsigned long raiseDescriptorLimit() {
    return 0;
}
