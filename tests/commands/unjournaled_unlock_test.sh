#!/bin/bash
# Reproduces the state a lock leaves when it is killed after marking the folder "locking" and before
# its first rename (nothing on disk has changed and no journal exists yet), then does what a user
# would: "Retry failures", then "Unlock".  The user's own names must come back unchanged.
#
#   bash tests/commands/unjournaled_unlock_test.sh [build/bin/zul-bridge]
#
# Exit 0 when every name and byte survives, 1 when the unlock renamed or inverted the user's files.
# Registered with CTest (Commands.UnjournaledLockThenRetryAndUnlockKeepTheUsersNames).
set -u
BRIDGE=$(realpath "${1:-build/bin/zul-bridge}")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config
mkdir -p "$HOME/t/atk"
call() { "$BRIDGE" call "$@" 2>/dev/null; }

# With the PIN 1234, "1z4S" and "atk" happen to decode; "1z4S~" also carries the clean-file suffix.
call setup_pin '{"pin":"1234"}' >/dev/null
printf 'my notes\n' >"$HOME/t/1z4S~"
printf 'readme\n' >"$HOME/t/atk/readme.txt"
printf 'hello\n' >"$HOME/t/plain.txt"
before=$(cd "$HOME/t" && find . -type f -exec sha256sum {} + | sort)
call add_folder "{\"path\":\"$HOME/t\"}" >/dev/null

# What the manifest holds after such a kill: the run's status, phase and conceal level are committed.
sqlite3 "$XDG_DATA_HOME/ZUL/manifest.db" \
    "UPDATE folders SET status='locking', phase='rename_files', locked_conceal_bytes=4096 WHERE id=1"

echo "retry:  $(call retry_folder_failures '{"folderId":1}')"
echo "unlock: $(call unlock_folder '{"folderId":1,"durationMinutes":15}')"
after=$(cd "$HOME/t" && find . -type f -exec sha256sum {} + | sort)
if [ "$before" = "$after" ]; then
    echo "every name and byte survived"
    exit 0
fi
echo "the user's files changed:"
diff <(echo "$before") <(echo "$after")
exit 1
