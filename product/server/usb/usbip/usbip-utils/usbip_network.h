#pragma once
// The Linux USB/IP protocol (version 0x0111) on a connected socket: the
// operation header, the import request and reply, byte order of the device
// record, socket options and the connection with a time-out.

#include "usbip/libusbip.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#define USBIP_VERSION 0x0111
#define OP_REQUEST (0x80 << 8)
#define OP_REPLY (0x00 << 8)
#define OP_IMPORT 0x03
#define OP_REQ_IMPORT (OP_REQUEST | OP_IMPORT)
#define OP_REP_IMPORT (OP_REPLY | OP_IMPORT)

struct op_common {
    uint16_t version;
    uint16_t code;
    uint32_t status;
} __attribute__((packed));

struct op_import_request {
    char busid[SYSFS_BUS_ID_SIZE];
} __attribute__((packed));

void usbip_net_pack_uint32_t(int pack, uint32_t* num);
void usbip_net_pack_uint16_t(int pack, uint16_t* num);
void usbip_net_pack_usb_device(int pack, struct usbip_usb_device* udev);
void usbip_net_pack_usb_interface(int pack, struct usbip_usb_interface* uinf);

ssize_t usbip_net_recv(int sockfd, void* buff, size_t bufflen);
ssize_t usbip_net_send(int sockfd, void* buff, size_t bufflen);
int usbip_net_send_op_common(int sockfd, uint32_t code, uint32_t status);
int usbip_net_recv_op_common(int sockfd, uint16_t* code, int* status);
int usbip_net_set_reuseaddr(int sockfd);
int usbip_net_set_nodelay(int sockfd);
int usbip_net_set_keepalive(int sockfd);
int usbip_net_set_v6only(int sockfd);
int usbip_net_enable_sockopt_timeout(int sockfd);
int usbip_net_disable_sockopt_timeout(int sockfd);
int usbip_net_bind_network_interface(int sockfd, const char* ifname);
int connect_timeout(int sockfd, const struct sockaddr* addr, socklen_t addrlen, int seconds);
int usbip_net_tcp_connect(const char* hostname, const char* service, const char* ifname);
