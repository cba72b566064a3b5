// SPDX-License-Identifier: GPL-2.0
/*
 * tz58 - the shelf's driver nodes on the emulated controller card
 *
 * Five misc devices, /dev/tz58_host_bus_drv, _mainbus_drv, _gpio_drv,
 * _i2c_master and _flash_drv, whose open, llseek, read, write and release
 * are handed to the shelf through a mailbox in RAM kept from the kernel
 * (memmap=) and mapped by no process, only by this driver (its layout in
 * tz58_mailbox.h, all fields big-endian) and answered from there. Two more,
 * /dev/tz58_files and /dev/tz58_input, are the card's init's alone: the
 * files put into the card, and the input of the program it runs (which gets
 * a reading end of its own).
 *
 * What the driver itself guarantees:
 *  - every open starts at position 0;
 *  - llseek takes 64-bit offsets, as the shelf answers them;
 *  - a transfer touches only its part of the caller's buffer: the length,
 *    except on the flash node, where a read of n moves n 16-bit words and
 *    every write hands over one whole flash command record;
 *  - -EINVAL for a transfer larger than one command record, -EFAULT for a
 *    buffer that cannot be read or written, both before the shelf is asked;
 *  - the shelf's close is made once, on the last close of the open file:
 *    by flush when no other reference is left (so that close(2) returns its
 *    result), else by release;
 *  - an operation after which the shelf reports a controller restart
 *    restarts the machine, as the reset register does on the board.
 *
 * Each call in flight takes a slot of its own and moves it FREE -> REQUEST
 * (here) -> SERVING -> REPLY (the bridge) -> FREE (here), waiting by
 * spinning, then sleeping; neither side interrupts the other. The header's
 * generation is raised here at every boot once the slots are clean, and
 * its up word only when the init says so through /dev/tz58_files.
 *
 * ARCHITECTURE.md ("The emulated card") describes the bridge's side, the
 * file window, the init's relayed input and why the nodes work this way.
 */
#include <linux/anon_inodes.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/kref.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/pagemap.h>
#include <linux/poll.h>
#include <linux/reboot.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "tz58_mailbox.h"

/* What a program's input holds at most: lines come one at a time. */
#define TZ58_INPUT_BYTES 4096

/* The scheduler's own name buffer is copied into the request whole. */
static_assert(TASK_COMM_LEN == TZ58_NAME_BYTES);

static struct {
	void *base;
	struct semaphore free;	/* counts the free slots */
	spinlock_t lock;	/* busy, seq */
	unsigned long busy;	/* a bit per slot in use */
	u32 seq;
} mailbox;

struct tz58_file {
	enum tz58_node node;
	u32 handle;
	bool closed;
};

static struct tz58_slot *tz58_slot_at(int n)
{
	return mailbox.base + TZ58_SLOT_OFFSET + n * TZ58_SLOT_STRIDE;
}

/* A free slot of the caller's own, waiting for one if all are in use. */
static struct tz58_slot *tz58_get_slot(void)
{
	int n;

	down(&mailbox.free);
	spin_lock(&mailbox.lock);
	n = ffz(mailbox.busy);
	mailbox.busy |= BIT(n);
	spin_unlock(&mailbox.lock);
	return tz58_slot_at(n);
}

static void tz58_put_slot(struct tz58_slot *slot)
{
	int n = ((void *)slot - mailbox.base - TZ58_SLOT_OFFSET) /
		TZ58_SLOT_STRIDE;

	WRITE_ONCE(slot->state, cpu_to_be32(TZ58_FREE));
	spin_lock(&mailbox.lock);
	mailbox.busy &= ~BIT(n);
	spin_unlock(&mailbox.lock);
	up(&mailbox.free);
}

static void tz58_request(struct tz58_slot *slot, u8 op, struct tz58_file *f,
			 u32 arg, u32 length, s64 offset, u32 data_len)
{
	struct tz58_request *req = &slot->req;

	memset(req, 0, sizeof(*req));
	req->op = op;
	req->node = f->node;
	req->file = cpu_to_be32(f->handle);
	req->arg = cpu_to_be32(arg);
	req->length = cpu_to_be32(length);
	req->data_len = cpu_to_be32(data_len);
	req->offset = cpu_to_be64((u64)offset);
	req->pid = cpu_to_be32(task_tgid_nr(current));
	get_task_comm(req->comm, current);
}

/*
 * Posts the request in the slot and waits for the bridge's answer. The
 * bridge answers every call (the shelf's operations do not block), so the
 * wait is not interruptible: like a device register, a call once made
 * completes. A spin of half a millisecond catches the usual answer (some
 * tens of microseconds; a nap of the emulated processor's timer would cost
 * more than the call), giving the processor up to whatever else needs it;
 * then naps that grow to a millisecond keep a long wait cheap.
 */
static void tz58_exchange(struct tz58_slot *slot)
{
	unsigned int nap = 20;
	u64 spin_until;
	u32 seq;

	spin_lock(&mailbox.lock);
	seq = ++mailbox.seq;
	spin_unlock(&mailbox.lock);
	slot->req.seq = cpu_to_be32(seq);
	/* The whole request is in the slot before the bridge sees REQUEST. */
	wmb();
	WRITE_ONCE(slot->state, cpu_to_be32(TZ58_REQUEST));

	spin_until = ktime_get_ns() + 500 * NSEC_PER_USEC;
	while (be32_to_cpu(READ_ONCE(slot->state)) != TZ58_REPLY ||
	       READ_ONCE(slot->rep.seq) != cpu_to_be32(seq)) {
		if (ktime_get_ns() < spin_until) {
			cpu_relax();
			cond_resched();
			continue;
		}
		usleep_range(nap, nap + nap / 2);
		if (nap < 1000)
			nap *= 2;
	}
	/* The reply is read only after its state said REPLY. */
	rmb();
}

static s64 tz58_result(struct tz58_slot *slot)
{
	return (s64)be64_to_cpu(slot->rep.result);
}

/* An operation that restarted the controller takes the whole machine down. */
static void tz58_check_restart(struct tz58_slot *slot)
{
	if (be32_to_cpu(slot->rep.flags) & TZ58_RESTARTED)
		emergency_restart();
}

static struct miscdevice tz58_nodes[TZ58_NODES];

static int tz58_open(struct inode *inode, struct file *file)
{
	struct miscdevice *misc = file->private_data;
	struct tz58_slot *slot;
	struct tz58_file *f;
	s64 result;

	f = kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return -ENOMEM;
	f->node = misc - tz58_nodes;

	slot = tz58_get_slot();
	tz58_request(slot, TZ58_OPEN, f, file->f_flags & O_ACCMODE, 0, 0, 0);
	tz58_exchange(slot);
	tz58_check_restart(slot);
	result = tz58_result(slot);
	f->handle = be32_to_cpu(slot->rep.file);
	tz58_put_slot(slot);
	if (result < 0) {
		kfree(f);
		return (int)result;
	}
	file->private_data = f;
	file->f_pos = 0;
	return 0;
}

static loff_t tz58_llseek(struct file *file, loff_t offset, int whence)
{
	struct tz58_file *f = file->private_data;
	struct tz58_slot *slot;
	s64 result;

	if (f->closed)
		return -EBADF;
	slot = tz58_get_slot();
	tz58_request(slot, TZ58_LSEEK, f, (u32)whence, 0, offset, 0);
	tz58_exchange(slot);
	result = tz58_result(slot);
	tz58_put_slot(slot);
	if (result >= 0)
		file->f_pos = result;
	return result;
}

static ssize_t tz58_read(struct file *file, char __user *buf, size_t count,
			 loff_t *ppos)
{
	struct tz58_file *f = file->private_data;
	struct tz58_slot *slot;
	size_t room;
	loff_t position;
	u32 got;
	s64 result;

	if (f->closed)
		return -EBADF;
	if (count > TZ58_MAX_DATA)
		return -EINVAL;
	/* The flash node counts its reads in 16-bit words. */
	room = f->node == TZ58_FLASH ? 2 * count : count;
	if (room > TZ58_MAX_DATA)
		return -EINVAL;
	if (room && fault_in_writeable(buf, room))
		return -EFAULT;

	slot = tz58_get_slot();
	tz58_request(slot, TZ58_READ, f, room, count, *ppos, 0);
	tz58_exchange(slot);
	result = tz58_result(slot);
	got = be32_to_cpu(slot->rep.data_len);
	position = (loff_t)be64_to_cpu(slot->rep.position);
	if (got > room)
		result = -EIO;
	else if (copy_to_user(buf, slot->data, got))
		result = -EFAULT;
	else if (result >= 0)
		*ppos = position;
	tz58_check_restart(slot);
	tz58_put_slot(slot);
	return result;
}

static ssize_t tz58_write(struct file *file, const char __user *buf,
			  size_t count, loff_t *ppos)
{
	struct tz58_file *f = file->private_data;
	struct tz58_slot *slot;
	size_t room;
	s64 result;

	if (f->closed)
		return -EBADF;
	if (count > TZ58_MAX_DATA)
		return -EINVAL;
	/* Every write to the flash node hands over one command record. */
	room = f->node == TZ58_FLASH ? TZ58_FLASH_RECORD_BYTES : count;

	slot = tz58_get_slot();
	if (copy_from_user(slot->data, buf, room)) {
		tz58_put_slot(slot);
		return -EFAULT;
	}
	tz58_request(slot, TZ58_WRITE, f, 0, count, *ppos, room);
	tz58_exchange(slot);
	result = tz58_result(slot);
	if (result >= 0)
		*ppos = (loff_t)be64_to_cpu(slot->rep.position);
	tz58_check_restart(slot);
	tz58_put_slot(slot);
	return result;
}

/* The shelf's close of the open file, made once; its result. */
static int tz58_close(struct tz58_file *f)
{
	struct tz58_slot *slot;
	s64 result;

	if (f->closed)
		return 0;
	f->closed = true;
	slot = tz58_get_slot();
	tz58_request(slot, TZ58_CLOSE, f, 0, 0, 0, 0);
	tz58_exchange(slot);
	result = tz58_result(slot);
	tz58_put_slot(slot);
	return result < 0 ? (int)result : 0;
}

/*
 * flush runs for every descriptor of the open file that goes away (a
 * forked child's exit, a dup's close). Only when this is the last
 * reference does the open file end: then the shelf's close is made here,
 * so that close(2) returns what it answered (a "fail-close" fault). When
 * another reference is held at that moment (a second thread inside a call
 * on the same file, say), the close waits for release.
 */
static int tz58_flush(struct file *file, fl_owner_t id)
{
	if (file_count(file) > 1)
		return 0;
	return tz58_close(file->private_data);
}

static int tz58_release(struct inode *inode, struct file *file)
{
	struct tz58_file *f = file->private_data;

	tz58_close(f);
	kfree(f);
	return 0;
}

static const struct file_operations tz58_node_fops = {
	.owner = THIS_MODULE,
	.open = tz58_open,
	.llseek = tz58_llseek,
	.read = tz58_read,
	.write = tz58_write,
	.flush = tz58_flush,
	.release = tz58_release,
};

/* ---- The file window -------------------------------------------------- */

static atomic_t tz58_files_open = ATOMIC_INIT(0);

static int tz58_files_open_file(struct inode *inode, struct file *file)
{
	if (atomic_cmpxchg(&tz58_files_open, 0, 1) != 0)
		return -EBUSY;
	return 0;
}

static int tz58_files_release(struct inode *inode, struct file *file)
{
	atomic_set(&tz58_files_open, 0);
	return 0;
}

/* The piece in the window, whole; the window is free again after it. */
static ssize_t tz58_files_read(struct file *file, char __user *buf,
			       size_t count, loff_t *ppos)
{
	__be32 *window = mailbox.base + TZ58_WINDOW_OFFSET;
	u32 len;

	if (be32_to_cpu(READ_ONCE(window[0])) != TZ58_REQUEST)
		return -EAGAIN;
	/* The piece's length and bytes are read only after REQUEST. */
	rmb();
	len = be32_to_cpu(READ_ONCE(window[1]));
	if (len > TZ58_WINDOW_BYTES)
		return -EIO;
	if (count < len)
		return -EINVAL;
	if (copy_to_user(buf, (void *)window + TZ58_WINDOW_DATA, len))
		return -EFAULT;
	/* The piece is all read before the bridge may write the next one. */
	mb();
	WRITE_ONCE(window[0], cpu_to_be32(TZ58_FREE));
	return len;
}

/* The init is up and serves the line: once per boot, whatever is written. */
static ssize_t tz58_files_write(struct file *file, const char __user *buf,
				size_t count, loff_t *ppos)
{
	static atomic_t announced = ATOMIC_INIT(0);
	struct tz58_header *hdr = mailbox.base;

	if (atomic_cmpxchg(&announced, 0, 1) != 0)
		return -EBUSY;
	/* Everything this boot wrote to the mailbox is seen before "up". */
	wmb();
	WRITE_ONCE(hdr->up, READ_ONCE(hdr->generation));
	return count;
}

/*
 * The boot the card is in, for the init: the frames the development
 * machine sends carry the generation they are meant for, and the init
 * drops those of a boot before (sent just before a restart, and still on
 * the line when the card came back).
 */
static long tz58_files_ioctl(struct file *file, unsigned int cmd,
			     unsigned long arg)
{
	struct tz58_header *hdr = mailbox.base;

	if (cmd != TZ58_IOC_GENERATION)
		return -ENOTTY;
	return put_user(be32_to_cpu(READ_ONCE(hdr->generation)),
			(u32 __user *)arg);
}

static const struct file_operations tz58_files_fops = {
	.owner = THIS_MODULE,
	.open = tz58_files_open_file,
	.release = tz58_files_release,
	.read = tz58_files_read,
	.write = tz58_files_write,
	.unlocked_ioctl = tz58_files_ioctl,
	.llseek = noop_llseek,
};

/* ---- The program's standard input -------------------------------------- */

/*
 * One program's input: the bytes the init fed and the program has not yet
 * read, whether the input has ended, and whether the program found it
 * empty and waits for more. The init's feeding file holds a reference, and
 * so does every descriptor of the program's reading end (children and
 * orphans included), so an input lives until both are gone. A fresh
 * program gets a fresh input, and the one before ends: an orphan of the
 * last program reads the end of its input, never the next program's.
 */
struct tz58_input {
	struct kref ref;
	struct mutex lock;		/* len, buf, ended, wanted */
	wait_queue_head_t readers;	/* readers wait for bytes or the end */
	size_t len;
	bool ended;
	bool wanted;
	u8 buf[TZ58_INPUT_BYTES];
};

/* The init waits here for room to feed, or for a program that waits. */
static DECLARE_WAIT_QUEUE_HEAD(tz58_feeder_wait);
static atomic_t tz58_input_open = ATOMIC_INIT(0);

static void tz58_input_free(struct kref *ref)
{
	kfree(container_of(ref, struct tz58_input, ref));
}

static void tz58_input_end(struct tz58_input *in)
{
	mutex_lock(&in->lock);
	in->ended = true;
	mutex_unlock(&in->lock);
	wake_up_interruptible(&in->readers);
}

/* The program finds its input empty: the init is to ask for more. */
static void tz58_input_want(struct tz58_input *in)
{
	in->wanted = true;
	wake_up_interruptible_poll(&tz58_feeder_wait, EPOLLIN | EPOLLRDNORM);
}

static ssize_t tz58_input_read(struct file *file, char __user *buf,
			       size_t count, loff_t *ppos)
{
	struct tz58_input *in = file->private_data;
	ssize_t ret;

	if (!count)
		return 0;
	mutex_lock(&in->lock);
	while (!in->len && !in->ended) {
		tz58_input_want(in);
		mutex_unlock(&in->lock);
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (wait_event_interruptible(in->readers, READ_ONCE(in->len) ||
					     READ_ONCE(in->ended)))
			return -ERESTARTSYS;
		mutex_lock(&in->lock);
	}
	/* At the end with nothing left, count is 0: end of file. */
	count = min(count, in->len);
	if (copy_to_user(buf, in->buf, count)) {
		ret = -EFAULT;
	} else {
		in->len -= count;
		memmove(in->buf, in->buf + count, in->len);
		ret = count;
	}
	mutex_unlock(&in->lock);
	if (ret > 0)
		wake_up_interruptible_poll(&tz58_feeder_wait,
					   EPOLLOUT | EPOLLWRNORM);
	return ret;
}

/* A program that polls its empty input waits for it as one that reads. */
static __poll_t tz58_input_poll(struct file *file, poll_table *wait)
{
	struct tz58_input *in = file->private_data;
	__poll_t mask = 0;

	poll_wait(file, &in->readers, wait);
	mutex_lock(&in->lock);
	if (in->len || in->ended)
		mask = EPOLLIN | EPOLLRDNORM;
	else
		tz58_input_want(in);
	mutex_unlock(&in->lock);
	return mask;
}

static int tz58_input_release(struct inode *inode, struct file *file)
{
	struct tz58_input *in = file->private_data;

	kref_put(&in->ref, tz58_input_free);
	/* With no reader left, whatever waits to be fed has nowhere to go. */
	wake_up_interruptible_poll(&tz58_feeder_wait, EPOLLOUT | EPOLLWRNORM);
	return 0;
}

static const struct file_operations tz58_input_fops = {
	.owner = THIS_MODULE,
	.read = tz58_input_read,
	.poll = tz58_input_poll,
	.release = tz58_input_release,
	.llseek = no_llseek,
};

static int tz58_feeder_open(struct inode *inode, struct file *file)
{
	if (atomic_cmpxchg(&tz58_input_open, 0, 1) != 0)
		return -EBUSY;
	file->private_data = NULL;
	return 0;
}

static int tz58_feeder_release(struct inode *inode, struct file *file)
{
	struct tz58_input *in = file->private_data;

	if (in) {
		tz58_input_end(in);
		kref_put(&in->ref, tz58_input_free);
	}
	atomic_set(&tz58_input_open, 0);
	return 0;
}

/* No reader left: the program and all it started have gone. */
static bool tz58_input_orphaned(struct tz58_input *in)
{
	return kref_read(&in->ref) == 1;
}

/*
 * Feeds what fits of the bytes into the program's input; never waits
 * (-EAGAIN when it is full), and -EPIPE when no program reads it any more,
 * as a pipe's writer sees.
 */
static ssize_t tz58_feeder_write(struct file *file, const char __user *buf,
				 size_t count, loff_t *ppos)
{
	struct tz58_input *in = file->private_data;
	size_t n;
	ssize_t ret;

	if (!in)
		return -ENXIO;
	if (!count)
		return 0;
	mutex_lock(&in->lock);
	n = min(count, TZ58_INPUT_BYTES - in->len);
	if (in->ended) {
		ret = -EINVAL;
	} else if (tz58_input_orphaned(in)) {
		ret = -EPIPE;
	} else if (!n) {
		ret = -EAGAIN;
	} else if (copy_from_user(in->buf + in->len, buf, n)) {
		ret = -EFAULT;
	} else {
		in->len += n;
		in->wanted = false;
		ret = n;
	}
	mutex_unlock(&in->lock);
	if (ret > 0)
		wake_up_interruptible(&in->readers);
	return ret;
}

/*
 * Ready to write: there is room (or no reader, which the write reports).
 * Ready to read: the program found its input empty and waits for more;
 * nothing is read, the init asks the development machine for it.
 */
static __poll_t tz58_feeder_poll(struct file *file, poll_table *wait)
{
	struct tz58_input *in = file->private_data;
	__poll_t mask = 0;

	poll_wait(file, &tz58_feeder_wait, wait);
	if (!in)
		return 0;
	mutex_lock(&in->lock);
	if (!in->ended && (in->len < TZ58_INPUT_BYTES ||
			   tz58_input_orphaned(in)))
		mask |= EPOLLOUT | EPOLLWRNORM;
	if (!in->ended && in->wanted && !in->len)
		mask |= EPOLLIN | EPOLLRDNORM;
	mutex_unlock(&in->lock);
	return mask;
}

/* A fresh input, whose reading end is returned as a new descriptor. */
static long tz58_feeder_start(struct file *file)
{
	struct tz58_input *old = file->private_data;
	struct tz58_input *in;
	int fd;

	in = kzalloc(sizeof(*in), GFP_KERNEL);
	if (!in)
		return -ENOMEM;
	kref_init(&in->ref);
	mutex_init(&in->lock);
	init_waitqueue_head(&in->readers);
	kref_get(&in->ref);
	fd = anon_inode_getfd("tz58_input", &tz58_input_fops, in,
			      O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		kfree(in);
		return fd;
	}
	file->private_data = in;
	if (old) {
		tz58_input_end(old);
		kref_put(&old->ref, tz58_input_free);
	}
	return fd;
}

static long tz58_feeder_ioctl(struct file *file, unsigned int cmd,
			      unsigned long arg)
{
	struct tz58_input *in = file->private_data;

	switch (cmd) {
	case TZ58_IOC_INPUT_START:
		return tz58_feeder_start(file);
	case TZ58_IOC_INPUT_END:
		if (!in)
			return -ENXIO;
		tz58_input_end(in);
		return 0;
	}
	return -ENOTTY;
}

static const struct file_operations tz58_feeder_fops = {
	.owner = THIS_MODULE,
	.open = tz58_feeder_open,
	.release = tz58_feeder_release,
	.write = tz58_feeder_write,
	.poll = tz58_feeder_poll,
	.unlocked_ioctl = tz58_feeder_ioctl,
	.llseek = no_llseek,
};

static struct miscdevice tz58_feeder = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "tz58_input",
	.fops = &tz58_feeder_fops,
	.mode = 0600,
};

static struct miscdevice tz58_files = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "tz58_files",
	.fops = &tz58_files_fops,
	.mode = 0600,
};

static struct miscdevice tz58_nodes[TZ58_NODES] = {
	[TZ58_HOST_BUS] = { .name = "tz58_host_bus_drv" },
	[TZ58_MAIN_BUS] = { .name = "tz58_mainbus_drv" },
	[TZ58_GPIO] = { .name = "tz58_gpio_drv" },
	[TZ58_I2C] = { .name = "tz58_i2c_master" },
	[TZ58_FLASH] = { .name = "tz58_flash_drv" },
};

static int __init tz58_init(void)
{
	struct tz58_header *hdr;
	int i, ret;

	sema_init(&mailbox.free, TZ58_SLOTS);
	spin_lock_init(&mailbox.lock);
	mailbox.base = memremap(TZ58_MAILBOX_PHYS, TZ58_MAILBOX_BYTES,
				MEMREMAP_WB);
	if (!mailbox.base) {
		pr_err("tz58: cannot map the mailbox\n");
		return -ENOMEM;
	}
	/* Calls of an earlier boot are void: every slot starts free. */
	for (i = 0; i < TZ58_SLOTS; i++)
		WRITE_ONCE(tz58_slot_at(i)->state, cpu_to_be32(TZ58_FREE));
	WRITE_ONCE(*(__be32 *)(mailbox.base + TZ58_WINDOW_OFFSET),
		   cpu_to_be32(TZ58_FREE));
	ret = misc_register(&tz58_files);
	if (ret)
		goto unmap;
	ret = misc_register(&tz58_feeder);
	if (ret)
		goto files;
	for (i = 0; i < TZ58_NODES; i++) {
		tz58_nodes[i].minor = MISC_DYNAMIC_MINOR;
		tz58_nodes[i].fops = &tz58_node_fops;
		tz58_nodes[i].mode = 0666;
		ret = misc_register(&tz58_nodes[i]);
		if (ret)
			goto unwind;
	}
	/* The slots are clean and the nodes there: the bridge may serve. */
	hdr = mailbox.base;
	hdr->version = cpu_to_be32(TZ58_VERSION);
	hdr->slots = cpu_to_be32(TZ58_SLOTS);
	hdr->slot_offset = cpu_to_be32(TZ58_SLOT_OFFSET);
	hdr->slot_stride = cpu_to_be32(TZ58_SLOT_STRIDE);
	hdr->magic = cpu_to_be32(TZ58_MAGIC);
	/* The layout and clean slots are seen before the new generation. */
	wmb();
	WRITE_ONCE(hdr->generation,
		   cpu_to_be32(be32_to_cpu(READ_ONCE(hdr->generation)) + 1));
	return 0;
unwind:
	while (--i >= 0)
		misc_deregister(&tz58_nodes[i]);
	misc_deregister(&tz58_feeder);
files:
	misc_deregister(&tz58_files);
unmap:
	memunmap(mailbox.base);
	mailbox.base = NULL;
	return ret;
}
device_initcall(tz58_init);
