// SPDX-License-Identifier: GPL-2.0
/*
 * The shelf's five driver nodes on the emulated controller card.
 *
 * Each node is a misc character device. Its file operations are not carried
 * out here: each one is handed to the card's agent through a sixth device,
 * /dev/tz58_bridge, and the agent has the shelf's device models on the
 * development machine carry it out and answer. So the nodes behave exactly
 * as the simulated shelf's drivers do (faults and trace included), while
 * everything between the program and the driver is the real kernel's:
 * system calls, 64-bit file positions, user-copy checks.
 *
 * What the driver itself decides:
 *  - a fresh position (0) for every open;
 *  - the part of the caller's buffer a transfer may touch: the transfer
 *    length, except on the flash node, where a read of n moves n 16-bit
 *    words and every write hands over one whole flash command record;
 *  - -EINVAL for a transfer larger than one command record, -EFAULT for a
 *    buffer that cannot be read or written (checked before the device is
 *    asked, so that a bad buffer never reaches the shelf);
 *  - an operation after which the shelf reports that the controller
 *    restarted (a transfer that reset it, an open the power failed at)
 *    restarts the machine, as the reset register does on the board.
 *
 * Messages between driver and agent, all fields big-endian:
 *   request: op, node, 2 reserved, seq, file, arg, length, data_len, offset,
 *            then data_len bytes (the bytes of a write)
 *   reply:   seq, flags, file, data_len, result, position,
 *            then data_len bytes (the bytes of a read)
 */
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/pagemap.h>
#include <linux/poll.h>
#include <linux/reboot.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

enum tz58_op {
	TZ58_OPEN = 1,
	TZ58_LSEEK = 2,
	TZ58_READ = 3,
	TZ58_WRITE = 4,
	TZ58_CLOSE = 5,
};

enum tz58_node {
	TZ58_HOST_BUS,
	TZ58_MAIN_BUS,
	TZ58_GPIO,
	TZ58_I2C,
	TZ58_FLASH,
	TZ58_NODES,
};

/* One flash command record: the largest thing a transfer moves. */
#define TZ58_FLASH_RECORD_BYTES 8212
#define TZ58_MAX_DATA TZ58_FLASH_RECORD_BYTES

/* Reply flag: the operation restarted the controller. */
#define TZ58_RESTARTED 0x1

struct tz58_request {
	u8 op;
	u8 node;
	__be16 reserved;
	__be32 seq;
	__be32 file;
	__be32 arg;		/* open: access mode; lseek: whence; read: room */
	__be32 length;		/* the transfer length the caller asked for */
	__be32 data_len;
	__be64 offset;		/* lseek: the offset; transfers: the position */
} __packed;

struct tz58_reply {
	__be32 seq;
	__be32 flags;
	__be32 file;		/* open: the shelf's handle of the open file */
	__be32 data_len;
	__be64 result;		/* the operation's result, or -errno */
	__be64 position;	/* the file position after the operation */
} __packed;

enum tz58_state { TZ58_IDLE, TZ58_PENDING, TZ58_TAKEN, TZ58_REPLIED };

static struct {
	struct mutex call;	/* one node operation at a time */
	spinlock_t lock;	/* state, agent_open, seq */
	wait_queue_head_t agent_wait;
	wait_queue_head_t caller_wait;
	enum tz58_state state;
	bool agent_open;
	u32 seq;
	struct tz58_request req;
	u8 req_data[TZ58_MAX_DATA];
	struct tz58_reply rep;
	u8 rep_data[TZ58_MAX_DATA];
} bridge;

struct tz58_file {
	enum tz58_node node;
	u32 handle;
	bool closed;
};

/*
 * Hands the request in bridge.req (and bridge.req_data) to the agent and
 * waits for its reply in bridge.rep. Called with bridge.call held.
 */
static int tz58_exchange(void)
{
	int ret;

	spin_lock(&bridge.lock);
	if (!bridge.agent_open) {
		spin_unlock(&bridge.lock);
		return -ENXIO;
	}
	bridge.req.seq = cpu_to_be32(++bridge.seq);
	bridge.state = TZ58_PENDING;
	spin_unlock(&bridge.lock);
	wake_up_interruptible(&bridge.agent_wait);

	ret = wait_event_killable(bridge.caller_wait,
				  READ_ONCE(bridge.state) == TZ58_REPLIED ||
				  !READ_ONCE(bridge.agent_open));
	spin_lock(&bridge.lock);
	if (ret == 0 && bridge.state != TZ58_REPLIED)
		ret = -EIO;	/* the agent went away */
	bridge.state = TZ58_IDLE;
	spin_unlock(&bridge.lock);
	return ret;
}

static void tz58_request(u8 op, struct tz58_file *f, u32 arg, u32 length,
			 s64 offset, u32 data_len)
{
	memset(&bridge.req, 0, sizeof(bridge.req));
	bridge.req.op = op;
	bridge.req.node = f->node;
	bridge.req.file = cpu_to_be32(f->handle);
	bridge.req.arg = cpu_to_be32(arg);
	bridge.req.length = cpu_to_be32(length);
	bridge.req.data_len = cpu_to_be32(data_len);
	bridge.req.offset = cpu_to_be64((u64)offset);
}

static s64 tz58_result(void)
{
	return (s64)be64_to_cpu(bridge.rep.result);
}

/* An operation that restarted the controller takes the whole machine down. */
static void tz58_check_restart(void)
{
	if (be32_to_cpu(bridge.rep.flags) & TZ58_RESTARTED) {
		mutex_unlock(&bridge.call);
		emergency_restart();
	}
}

static struct miscdevice tz58_nodes[TZ58_NODES];

static int tz58_open(struct inode *inode, struct file *file)
{
	struct miscdevice *misc = file->private_data;
	struct tz58_file *f;
	s64 result;
	int ret;

	f = kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return -ENOMEM;
	f->node = misc - tz58_nodes;

	ret = mutex_lock_killable(&bridge.call);
	if (ret)
		goto fail;
	tz58_request(TZ58_OPEN, f, file->f_flags & O_ACCMODE, 0, 0, 0);
	ret = tz58_exchange();
	result = tz58_result();
	f->handle = be32_to_cpu(bridge.rep.file);
	if (!ret)
		tz58_check_restart();
	mutex_unlock(&bridge.call);
	if (ret)
		goto fail;
	if (result < 0) {
		ret = (int)result;
		goto fail;
	}
	file->private_data = f;
	file->f_pos = 0;
	return 0;
fail:
	kfree(f);
	return ret;
}

static loff_t tz58_llseek(struct file *file, loff_t offset, int whence)
{
	struct tz58_file *f = file->private_data;
	s64 result;
	int ret;

	if (f->closed)
		return -EBADF;
	ret = mutex_lock_killable(&bridge.call);
	if (ret)
		return ret;
	tz58_request(TZ58_LSEEK, f, (u32)whence, 0, offset, 0);
	ret = tz58_exchange();
	result = tz58_result();
	mutex_unlock(&bridge.call);
	if (ret)
		return ret;
	if (result >= 0)
		file->f_pos = result;
	return result;
}

static ssize_t tz58_read(struct file *file, char __user *buf, size_t count,
			 loff_t *ppos)
{
	struct tz58_file *f = file->private_data;
	size_t room;
	u32 got;
	s64 result;
	int ret;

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

	ret = mutex_lock_killable(&bridge.call);
	if (ret)
		return ret;
	tz58_request(TZ58_READ, f, room, count, *ppos, 0);
	ret = tz58_exchange();
	if (ret)
		goto out;
	result = tz58_result();
	got = be32_to_cpu(bridge.rep.data_len);
	if (got > room) {
		ret = -EIO;
		goto out;
	}
	if (copy_to_user(buf, bridge.rep_data, got)) {
		ret = -EFAULT;
		goto out;
	}
	if (result >= 0)
		*ppos = (loff_t)be64_to_cpu(bridge.rep.position);
	tz58_check_restart();
	mutex_unlock(&bridge.call);
	return result;
out:
	mutex_unlock(&bridge.call);
	return ret;
}

static ssize_t tz58_write(struct file *file, const char __user *buf,
			  size_t count, loff_t *ppos)
{
	struct tz58_file *f = file->private_data;
	size_t room;
	s64 result;
	int ret;

	if (f->closed)
		return -EBADF;
	if (count > TZ58_MAX_DATA)
		return -EINVAL;
	/* Every write to the flash node hands over one command record. */
	room = f->node == TZ58_FLASH ? TZ58_FLASH_RECORD_BYTES : count;

	ret = mutex_lock_killable(&bridge.call);
	if (ret)
		return ret;
	if (copy_from_user(bridge.req_data, buf, room)) {
		mutex_unlock(&bridge.call);
		return -EFAULT;
	}
	tz58_request(TZ58_WRITE, f, 0, count, *ppos, room);
	ret = tz58_exchange();
	if (ret) {
		mutex_unlock(&bridge.call);
		return ret;
	}
	result = tz58_result();
	if (result >= 0)
		*ppos = (loff_t)be64_to_cpu(bridge.rep.position);
	tz58_check_restart();
	mutex_unlock(&bridge.call);
	return result;
}

/* close(2) reports what the shelf's close answered. */
static int tz58_flush(struct file *file, fl_owner_t id)
{
	struct tz58_file *f = file->private_data;
	s64 result;
	int ret;

	if (f->closed)
		return 0;
	f->closed = true;
	mutex_lock(&bridge.call);
	tz58_request(TZ58_CLOSE, f, 0, 0, 0, 0);
	ret = tz58_exchange();
	result = tz58_result();
	mutex_unlock(&bridge.call);
	if (ret)
		return ret;
	return result < 0 ? (int)result : 0;
}

static int tz58_release(struct inode *inode, struct file *file)
{
	struct tz58_file *f = file->private_data;

	if (!f->closed)
		tz58_flush(file, NULL);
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

/* ---- The agent's end ---------------------------------------------------- */

static int tz58_bridge_open(struct inode *inode, struct file *file)
{
	int ret = 0;

	spin_lock(&bridge.lock);
	if (bridge.agent_open)
		ret = -EBUSY;
	else
		bridge.agent_open = true;
	spin_unlock(&bridge.lock);
	return ret;
}

static int tz58_bridge_release(struct inode *inode, struct file *file)
{
	spin_lock(&bridge.lock);
	bridge.agent_open = false;
	spin_unlock(&bridge.lock);
	wake_up(&bridge.caller_wait);
	return 0;
}

/* The agent reads the next request, whole. */
static ssize_t tz58_bridge_read(struct file *file, char __user *buf,
				size_t count, loff_t *ppos)
{
	size_t len;
	int ret;

	ret = wait_event_interruptible(bridge.agent_wait,
				       READ_ONCE(bridge.state) == TZ58_PENDING);
	if (ret)
		return ret;
	spin_lock(&bridge.lock);
	if (bridge.state != TZ58_PENDING) {
		spin_unlock(&bridge.lock);
		return -EAGAIN;
	}
	bridge.state = TZ58_TAKEN;
	spin_unlock(&bridge.lock);

	len = be32_to_cpu(bridge.req.data_len);
	if (count < sizeof(bridge.req) + len)
		return -EINVAL;
	if (copy_to_user(buf, &bridge.req, sizeof(bridge.req)) ||
	    copy_to_user(buf + sizeof(bridge.req), bridge.req_data, len))
		return -EFAULT;
	return sizeof(bridge.req) + len;
}

/* The agent writes the reply to the request it took, whole. */
static ssize_t tz58_bridge_write(struct file *file, const char __user *buf,
				 size_t count, loff_t *ppos)
{
	struct tz58_reply rep;
	u32 len;

	if (count < sizeof(rep))
		return -EINVAL;
	if (copy_from_user(&rep, buf, sizeof(rep)))
		return -EFAULT;
	len = be32_to_cpu(rep.data_len);
	if (len > TZ58_MAX_DATA || count != sizeof(rep) + len)
		return -EINVAL;

	spin_lock(&bridge.lock);
	if (bridge.state != TZ58_TAKEN || rep.seq != bridge.req.seq) {
		/* The caller gave up on it (it was killed): drop it. */
		spin_unlock(&bridge.lock);
		return count;
	}
	spin_unlock(&bridge.lock);
	if (copy_from_user(bridge.rep_data, buf + sizeof(rep), len))
		return -EFAULT;
	bridge.rep = rep;
	spin_lock(&bridge.lock);
	bridge.state = TZ58_REPLIED;
	spin_unlock(&bridge.lock);
	wake_up(&bridge.caller_wait);
	return count;
}

static __poll_t tz58_bridge_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &bridge.agent_wait, wait);
	return READ_ONCE(bridge.state) == TZ58_PENDING ? EPOLLIN | EPOLLRDNORM : 0;
}

static const struct file_operations tz58_bridge_fops = {
	.owner = THIS_MODULE,
	.open = tz58_bridge_open,
	.release = tz58_bridge_release,
	.read = tz58_bridge_read,
	.write = tz58_bridge_write,
	.poll = tz58_bridge_poll,
	.llseek = noop_llseek,
};

static struct miscdevice tz58_nodes[TZ58_NODES] = {
	[TZ58_HOST_BUS] = { .name = "tz58_host_bus_drv" },
	[TZ58_MAIN_BUS] = { .name = "tz58_mainbus_drv" },
	[TZ58_GPIO] = { .name = "tz58_gpio_drv" },
	[TZ58_I2C] = { .name = "tz58_i2c_master" },
	[TZ58_FLASH] = { .name = "tz58_flash_drv" },
};

static struct miscdevice tz58_bridge_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "tz58_bridge",
	.fops = &tz58_bridge_fops,
	.mode = 0600,
};

static int __init tz58_init(void)
{
	int i, ret;

	mutex_init(&bridge.call);
	spin_lock_init(&bridge.lock);
	init_waitqueue_head(&bridge.agent_wait);
	init_waitqueue_head(&bridge.caller_wait);

	ret = misc_register(&tz58_bridge_device);
	if (ret)
		return ret;
	for (i = 0; i < TZ58_NODES; i++) {
		tz58_nodes[i].minor = MISC_DYNAMIC_MINOR;
		tz58_nodes[i].fops = &tz58_node_fops;
		tz58_nodes[i].mode = 0666;
		ret = misc_register(&tz58_nodes[i]);
		if (ret)
			return ret;
	}
	return 0;
}
device_initcall(tz58_init);
