#include "privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool capabilities_get(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool capabilities_set(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

const unsigned BIND_WORD = CAP_NET_BIND_SERVICE / 32;
const __u32 BIND_BIT = 1u << (CAP_NET_BIND_SERVICE % 32);

}  // namespace

bool bind_capability_hold() {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // A service manager may have taken it from the bounding set already.
    if (!capabilities_get(data) || !(data[BIND_WORD].permitted & BIND_BIT)) return false;
    return prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0;
}

bool bind_capability_settle(bool held) {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (held) {
        data[BIND_WORD].permitted = BIND_BIT;
        data[BIND_WORD].effective = BIND_BIT;
    }
    bool set = capabilities_set(data);
    // Programs the daemon starts never inherit it: it is neither inheritable
    // nor ambient, and the kernel forgets it at their exec.
    bool reset = prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0;
    return set && reset;
}
