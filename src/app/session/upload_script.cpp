// The hand-off script. Its inputs arrive as positional arguments only and are never pasted
// into shell source; every command that may fail ends the script ("set -eu").
#include "app/session/upload.hpp"

namespace tarnwick::app {
namespace {

// Dispatches on $1. prepare (root) refuses links on the target and on /tmp, and requires a
// root-owned /tmp that is sticky or not writable by group and others: modes 1777 and 755 pass, 777
// fails. It then hands /workspace itself to the user and prints a mktemp stage made under umask
// 077. handoff chowns the payload first, then the stage. install-file moves the payload to a
// sibling named after the stage, then renames it over the target. install-tar checks every path
// the copy writes through. refuse_links walks "/a//b/c" as "/a//b/c", "/a//b", "/a", then stops at
// "/".
constexpr std::string_view kUploadScript = R"SCRIPT(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset ENV BASH_ENV CDPATH

# Fails when the path or any directory above it is a symbolic link; stops at "/" or ".".
refuse_links() {
  p=$1
  while :; do
    case $p in
      / | .) return 0 ;;
    esac
    if [ -L "$p" ]; then
      printf 'refusing upload through a symbolic link: %s\n' "$p" >&2
      exit 1
    fi
    case $p in
      */*) p=${p%/*} ;;
      *) p=. ;;
    esac
    # "a//b" and "/x" leave trailing slashes or nothing; an empty parent is "/".
    while :; do
      case $p in
        ?*/) p=${p%/} ;;
        *) break ;;
      esac
    done
    [ -n "$p" ] || p=/
  done
}

# Refuses links at every directory and leaf the copy of $1 onto $2 would write through. A
# source that is itself a link replaces the destination's name and is not followed. Shell
# built-ins only: no process per entry. Positional parameters are the only locals of POSIX
# sh, so nothing else is read after the recursive call.
refuse_tree_links() {
  if [ -L "$1" ]; then
    return 0
  fi
  refuse_links "$2"
  if [ -d "$1" ]; then
    for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
      if [ -e "$e" ] || [ -L "$e" ]; then
        refuse_tree_links "$e" "$2/${e##*/}"
      fi
    done
  fi
}

if [ $# -gt 0 ]; then
  op=$1
  shift
else
  op=
fi

case $op in
  prepare)
    target=$1 uid=$2 gid=$3
    refuse_links "$target"
    refuse_links /tmp
    # A stage name stays root's only in a /tmp that root owns and that others cannot
    # rename in: not writable by group or others, or sticky.
    if [ "$(stat -c %u /tmp)" != 0 ]; then
      printf '%s\n' '/tmp is not owned by root' >&2
      exit 1
    fi
    mode=$(stat -c %a /tmp)
    mode=$((0$mode))
    if [ $((mode & 022)) -ne 0 ] && [ $((mode & 01000)) -eq 0 ]; then
      printf '%s\n' '/tmp is writable by others and not sticky' >&2
      exit 1
    fi
    # The shared sync root belongs to the default user; its parent is root's, so its
    # name cannot be swapped meanwhile. Never chowned recursively.
    case $target in
      /workspace | /workspace/*)
        if [ ! -e /workspace ]; then
          mkdir /workspace
        fi
        if [ ! -d /workspace ]; then
          printf '%s\n' '/workspace is not a directory' >&2
          exit 1
        fi
        chown -h "$uid:$gid" /workspace
        ;;
    esac
    umask 077
    mktemp -d /tmp/.tarnwick-upload-XXXXXXXXXX
    ;;
  handoff)
    staging=$1 uid=$2 gid=$3
    # Children first: the stage stays root's and 0700 until everything in it is handed over.
    chown -hR "$uid:$gid" "$staging/payload"
    chown -h "$uid:$gid" "$staging"
    ;;
  install-file)
    staging=$1 target=$2
    refuse_links "$target"
    parent=${target%/*}
    [ -n "$parent" ] || parent=/
    mkdir -p -- "$parent"
    # The payload goes beside the target first, under the stage's own unique name: from a /tmp
    # on another file system that move is a copy, which must never be seen half-written at the
    # target nor race another upload's copy there. The rename then replaces the name itself in
    # one step; a final link is not followed.
    sibling=$parent/${staging##*/}
    if ! mv -fT -- "$staging/payload" "$sibling" || ! mv -fT -- "$sibling" "$target"; then
      rm -f -- "$sibling"
      exit 1
    fi
    rm -rf -- "$staging"
    ;;
  install-tar)
    staging=$1 target=$2
    refuse_links "$target"
    refuse_tree_links "$staging/payload" "$target"
    mkdir -p -- "$target"
    # New entries keep their staged modes; existing directories keep their metadata, and
    # leaves are unlinked first so a link planted after the check is not written through.
    umask 000
    cp -dR --remove-destination -- "$staging/payload/." "$target/"
    rm -rf -- "$staging"
    ;;
  cleanup)
    staging=$1
    rm -rf -- "$staging"
    ;;
  cleanup-private)
    staging=$1
    # After the hand-off the stage is the workload's: root removes only a stage that is
    # still root's own private directory, which the sticky /tmp keeps from being swapped.
    if [ "$(stat -c %u -- "$staging")" != 0 ] || [ "$(stat -c %a -- "$staging")" != 700 ]; then
      printf '%s\n' 'the stage is no longer a private directory of root' >&2
      exit 1
    fi
    rm -rf -- "$staging"
    ;;
  *)
    printf '%s\n' 'unknown upload operation' >&2
    exit 1
    ;;
esac
)SCRIPT";

}  // namespace

// The view refers to a literal with static storage, so it stays valid for the whole program.
// run_upload_script copies it into each command's argv.
std::string_view upload_script() noexcept { return kUploadScript; }

}  // namespace tarnwick::app
