/*
 * Queries the kernel for one interface's IPv4 address or hardware address through ioctl on a
 * short-lived IPv4 datagram socket. Each getter opens the socket with open_query_socket, checks
 * that `what` names its own query, fills an ifreq with the interface name, and closes the socket
 * on every return path.
 */
#include "net/ifinfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
// Checks the arguments and opens the query socket; -1 after printing why.
int open_query_socket(const char* if_name, const char* what) {
    if (if_name == nullptr || what == nullptr) {
        printf("if_name or arguments could not be null!\n");
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) printf("socket failed!\n");
    return fd;
}

// Zeroing first and copying at most IFNAMSIZ - 1 bytes leaves ifr_name terminated even when
// if_name is longer; the name is then cut.
void fill_request(ifreq& req, const char* if_name) {
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, if_name, IFNAMSIZ - 1);
}
}  // namespace

int get_wlan0ip(const char* if_name, const char* what, std::string& out) {
    int fd = open_query_socket(if_name, what);
    if (fd < 0) return -1;
    if (strcasecmp(what, "ip") != 0) {
        close(fd);
        return -1;
    }
    ifreq req;
    fill_request(req, if_name);
    if (ioctl(fd, SIOCGIFADDR, &req) < 0) {
        printf("get ip addr failed!\n");
        close(fd);
        return -1;
    }
    char ip[INET_ADDRSTRLEN] = {0};
    // ifr_addr is a generic sockaddr; for this AF_INET socket it holds a sockaddr_in, so the
    // address is read from sin_addr.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr, ip, sizeof ip);
    out = ip;
    close(fd);
    return 0;
}

int get_wlan0mac(const char* if_name, const char* what, std::string& out) {
    int fd = open_query_socket(if_name, what);
    if (fd < 0) return -1;
    if (strcasecmp(what, "mac") != 0) {
        close(fd);
        return -1;
    }
    ifreq req;
    fill_request(req, if_name);
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
        printf("get mac addr failed\n");
        close(fd);
        return -1;
    }
    const auto* mac = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    // 18 bytes: six pairs of hex digits, five colons and the terminator.
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    out += text;
    close(fd);
    return 0;
}
