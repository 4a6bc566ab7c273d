#pragma once
/*
 * I2C access layer over the Linux i2c-dev devices "/dev/i2c-0" and
 * "/dev/i2c-1": one static handle per bus with its descriptor and a semaphore
 * held for every single transfer. Users call the operations through the
 * handle's table. Results: 0 success, -1 failure; messages go to standard
 * output. Addresses are 7-bit slave addresses, registers and values 8 bits.
 * A block read always stores 32 bytes at its destination.
 */

#include <semaphore.h>

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_FAILURE (-1)
#define I2C_BUS_COUNT 2
#define I2C_BLOCK_SIZE 32

extern const char* const parrI2cDevName[I2C_BUS_COUNT];

typedef struct I2cHandle I2cHandle_t;

typedef struct I2cOps {
    int (*i2c_open_bus)(I2cHandle_t* handle);
    int (*i2c_close_bus)(I2cHandle_t* handle);
    int (*i2c_write)(I2cHandle_t* handle, unsigned address, unsigned char reg, unsigned char value, int force);
    int (*i2c_read)(I2cHandle_t* handle, unsigned address, unsigned char reg, unsigned char* out, int force);
    int (*i2c_write_block)(I2cHandle_t* handle, unsigned address, unsigned char reg, int length,
                           const unsigned char* data, int force);
    int (*i2c_read_block)(I2cHandle_t* handle, unsigned address, unsigned char reg, int length,
                          unsigned char* dest, int force);
    int (*i2c_receive_msg)(I2cHandle_t* handle, unsigned address, unsigned char* buffer, int length);
    int (*i2c_write_msg)(I2cHandle_t* handle, unsigned address, const unsigned char* data, int length);
    int (*i2c_write_msg_no_ack)(I2cHandle_t* handle, unsigned address, const unsigned char* data, int length);
} I2cOps_t;

struct I2cHandle {
    int index;            /* position in parrI2cDevName */
    int fd;               /* -1 while the bus is not open */
    sem_t sem;            /* held for every transfer once the bus is open */
    const char* dev_name; /* entry of parrI2cDevName */
    I2cOps_t ops;
};

/* 0 for "/dev/i2c-0", 1 for "/dev/i2c-1", I2C_FAILURE otherwise (and for NULL). */
int i2c_get_index(const char* path);
/* Fills the handle of the index and returns the index; any other index ends the process. */
int i2c_init_handle(int index);
/* The handle of index 0 or 1; NULL otherwise. */
I2cHandle_t* i2c_get_handle(int index);

int i2c_open_bus(I2cHandle_t* handle);
int i2c_close_bus(I2cHandle_t* handle);
int i2c_write(I2cHandle_t* handle, unsigned address, unsigned char reg, unsigned char value, int force);
int i2c_read(I2cHandle_t* handle, unsigned address, unsigned char reg, unsigned char* out, int force);
/* At most 32 bytes from the register on. */
int i2c_write_block(I2cHandle_t* handle, unsigned address, unsigned char reg, int length,
                    const unsigned char* data, int force);
/* At most 32 bytes from the register on; dest receives 32 bytes, the bytes read then zeros. */
int i2c_read_block(I2cHandle_t* handle, unsigned address, unsigned char reg, int length, unsigned char* dest,
                   int force);
int i2c_receive_msg(I2cHandle_t* handle, unsigned address, unsigned char* buffer, int length);
int i2c_write_msg(I2cHandle_t* handle, unsigned address, const unsigned char* data, int length);
/* As i2c_write_msg, but a failed transfer is neither printed nor returned. */
int i2c_write_msg_no_ack(I2cHandle_t* handle, unsigned address, const unsigned char* data, int length);

#ifdef __cplusplus
}
#endif
