#pragma once
// The usbip helper layer's C level: importing a device from an exporting
// unit into the virtual host controller, detaching it, binding devices to
// usbip-host and serving import requests on TCP (usbip_port).

#include <cstddef>

int usbip_init(void);
void usbip_uninit(void);
int usbip_setup_port_number(const char* arg);

// The data socket of the import (the caller's), or -1.
int usbip_attach_device(const char* host, const char* busid, const char* ifname);
int usbip_detach_device(const char* busid);
int usbip_get_remote_info(const char* busid, char* host, size_t host_len, char* remote_busid, size_t busid_len,
                          int* sockfd);

int usbip_bind_device(const char* busid);
int usbip_unbind_device(const char* busid);
int modify_match_busid(const char* busid, int add);

int usbipd_init(void);
void usbipd_uninit(void);
int usbipd_listen(void);
int usbipd_accept(int listenfd);
int usbipd_recv_attaching(int connfd, char* busid, size_t busid_len);
