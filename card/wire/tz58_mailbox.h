/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * The mailbox of the shelf's driver nodes on the emulated controller card,
 * as the driver (tz58.c), the card's init and card_bridge on the
 * development machine all see it: the header, the slots, a node call's
 * request and reply, the file window, and the init's controls.
 *
 * The mailbox is the MiB at 64 MiB of the card's RAM (memmap=1M$64M keeps
 * the kernel off it). Every field is big-endian, the card processor's own
 * order, whichever machine reads it.
 *
 * C, with only the kernel's user-space types, so that the kernel and C++
 * programs include the same text.
 */
#ifndef TZ58_MAILBOX_H
#define TZ58_MAILBOX_H

#include <linux/ioctl.h>
#include <linux/types.h>
#ifdef __KERNEL__
#include <linux/stddef.h>
#else
#include <stddef.h>
#endif

#define TZ58_MAILBOX_PHYS 0x04000000
#define TZ58_MAILBOX_BYTES 0x100000
#define TZ58_MAGIC 0x545a3538	/* "TZ58" */
#define TZ58_VERSION 1

/* The slots the driver lays out and announces in the header. */
#define TZ58_SLOTS 16
#define TZ58_SLOT_OFFSET 4096
#define TZ58_SLOT_STRIDE 12288

/* The file window: a state word, the piece's length, the piece. */
#define TZ58_WINDOW_OFFSET 0x40000
#define TZ58_WINDOW_DATA 64
#define TZ58_WINDOW_BYTES 0x80000

/* One flash command record: the largest thing a transfer moves. */
#define TZ58_FLASH_RECORD_BYTES 8212
#define TZ58_MAX_DATA TZ58_FLASH_RECORD_BYTES

/* The calling program's name in a request, zero-padded. */
#define TZ58_NAME_BYTES 16

/*
 * The init's controls, on /dev/tz58_files: the generation of this boot;
 * on /dev/tz58_input: a fresh input for the next program (the result is
 * the descriptor of its reading end), and the end of the current one.
 */
#define TZ58_IOC_GENERATION _IOR('t', 1, __u32)
#define TZ58_IOC_INPUT_START _IO('t', 2)
#define TZ58_IOC_INPUT_END _IO('t', 3)

enum tz58_op {
	TZ58_OPEN = 1,
	TZ58_LSEEK = 2,
	TZ58_READ = 3,
	TZ58_WRITE = 4,
	TZ58_CLOSE = 5,
};

/* The nodes in the driver's numbering; the flash counts 16-bit words. */
enum tz58_node {
	TZ58_HOST_BUS,
	TZ58_MAIN_BUS,
	TZ58_GPIO,
	TZ58_I2C,
	TZ58_FLASH,
	TZ58_NODES,
};

/* A slot's state, and the file window's. */
enum tz58_slot_state {
	TZ58_FREE = 0,
	TZ58_REQUEST = 1,
	TZ58_SERVING = 2,
	TZ58_REPLY = 3,
};

/* Reply flag: the operation restarted the controller. */
#define TZ58_RESTARTED 0x1

struct tz58_header {
	__be32 magic;
	__be32 version;
	__be32 generation;	/* raised by the driver at every boot */
	__be32 slots;
	__be32 slot_offset;
	__be32 slot_stride;
	__be32 up;		/* the generation in which the init said it is up */
} __attribute__((packed));

struct tz58_request {
	__u8 op;
	__u8 node;		/* open: the node */
	__be16 reserved;
	__be32 seq;		/* echoed in the reply */
	__be32 file;		/* the shelf's handle of the open file */
	__be32 arg;		/* open: access mode; lseek: whence; read: room */
	__be32 length;		/* the transfer length the caller asked for */
	__be32 data_len;	/* the bytes of a write in the slot's data */
	__be64 offset;		/* lseek: the offset; transfers: the position */
	__be32 pid;		/* the calling program, for the trace */
	char comm[TZ58_NAME_BYTES];
	__u8 spare[12];
} __attribute__((packed));

struct tz58_reply {
	__be32 seq;
	__be32 flags;
	__be32 file;		/* open: the shelf's handle of the open file */
	__be32 data_len;	/* the bytes of a read in the slot's data */
	__be64 result;		/* the operation's result, or -errno */
	__be64 position;	/* the file position after the operation */
} __attribute__((packed));

struct tz58_slot {
	__be32 state;
	__be32 reserved[3];
	struct tz58_request req;
	struct tz58_reply rep;
	__u8 pad[16];
	__u8 data[TZ58_MAX_DATA];	/* a write's bytes in, a read's out */
} __attribute__((packed));

#ifdef __cplusplus
#define TZ58_LAYOUT_CHECK(cond) static_assert(cond, #cond)
#else
#define TZ58_LAYOUT_CHECK(cond) _Static_assert(cond, #cond)
#endif

/* The layout every reader relies on: offsets as the wire has them. */
TZ58_LAYOUT_CHECK(sizeof(struct tz58_header) == 28);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_header, generation) == 8);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_header, up) == 24);
TZ58_LAYOUT_CHECK(sizeof(struct tz58_request) == 64);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_request, offset) == 24);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_request, pid) == 32);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_request, comm) == 36);
TZ58_LAYOUT_CHECK(sizeof(struct tz58_reply) == 32);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_reply, result) == 16);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_slot, req) == 16);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_slot, rep) == 80);
TZ58_LAYOUT_CHECK(offsetof(struct tz58_slot, data) == 128);
TZ58_LAYOUT_CHECK(sizeof(struct tz58_slot) <= TZ58_SLOT_STRIDE);
TZ58_LAYOUT_CHECK(TZ58_SLOT_OFFSET >= sizeof(struct tz58_header));
TZ58_LAYOUT_CHECK(TZ58_SLOT_OFFSET + TZ58_SLOTS * TZ58_SLOT_STRIDE <=
		  TZ58_WINDOW_OFFSET);
TZ58_LAYOUT_CHECK(TZ58_WINDOW_OFFSET + TZ58_WINDOW_DATA + TZ58_WINDOW_BYTES <=
		  TZ58_MAILBOX_BYTES);

#undef TZ58_LAYOUT_CHECK

#endif /* TZ58_MAILBOX_H */
