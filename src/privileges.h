// What the daemon keeps when it drops from root to the -u user: the right to
// bind ports below 1024, and nothing else. Listeners are opened after the
// drop (and the network section may add some at any time), so that right
// has to survive it.
#ifndef KORVANTEL_PRIVILEGES_H
#define KORVANTEL_PRIVILEGES_H

// Before setuid() away from root: asks the kernel to keep the permitted
// capabilities across the change of user. Returns whether the binding
// capability is there to keep.
bool bind_capability_hold();
// After setuid(): reduces the permitted and effective capabilities to the
// binding one (when held is true) or to none, and no longer keeps
// capabilities across changes of user. False when the kernel refused.
bool bind_capability_settle(bool held);

#endif
