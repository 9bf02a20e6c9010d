#!/bin/sh
# Gives an installed Vorn Controls the identity the runner trusts: the program becomes
# root-owned, writable by root alone and set-group-ID to a system group of its own with no
# members. Only a process started from this file then holds that group, and the owner socket
# serves Controls' methods only to requests whose credentials carry it. The group is made when
# it is missing; one that anyone could join (members, someone's primary group, a group
# password, a subordinate-group range that covers it, a second group entry with its id or its
# name) is refused, since whoever holds it could act as Vorn Controls. A link at the program's
# path is refused: the steps below would follow it to whatever it names.
# install_controls_identity.sh <installed program> [<group>]  (as root; the group defaults to
# vorn-controls)
set -eu
program=$1
group=${2:-vorn-controls}
refuse() { echo "Vorn Controls was not installed for its identity: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || refuse "the install step must run as root (it makes $program set-group-ID)"
[ -f "$program" ] && [ ! -L "$program" ] || refuse "$program is not an installed program"

if ! getent group "$group" >/dev/null; then
  # Another install may make it at the same moment; its group serves as well.
  groupadd --system "$group" 2>/dev/null || true
  tries=0
  until getent group "$group" >/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 50 ] || refuse "the group $group could not be made"
    sleep 0.1
    groupadd --system "$group" 2>/dev/null || true
  done
fi

entry=$(getent group "$group")
gid=$(printf '%s' "$entry" | cut -d: -f3)
members=$(printf '%s' "$entry" | cut -d: -f4)
[ "$gid" != 0 ] || refuse "the group $group is root's group"
# Another entry with the same id (its own members or password) or a second entry of the name.
others=$( (getent group; cat /etc/group) | awk -F: -v gid="$gid" -v name="$group" \
  '$3 == gid && $1 != name && !seen[$1]++ { printf "%s ", $1 }')
[ -z "$others" ] || refuse "the group id $gid of $group is also the group ${others% }"
entries=$(awk -F: -v name="$group" '$1 == name' /etc/group | wc -l)
[ "$entries" -le 1 ] || refuse "the group $group has $entries entries in /etc/group"
if [ -r /etc/gshadow ]; then
  entries=$(awk -F: -v name="$group" '$1 == name' /etc/gshadow | wc -l)
  [ "$entries" -le 1 ] || refuse "the group $group has $entries entries in /etc/gshadow"
fi
[ -z "$members" ] || refuse "the group $group has members ($members)"
primary=$(getent passwd | awk -F: -v gid="$gid" '$4 == gid { printf "%s ", $1 }')
[ -z "$primary" ] || refuse "the group $group is the primary group of ${primary% }"
if shadow=$(getent gshadow "$group" 2>/dev/null); then
  password=$(printf '%s' "$shadow" | cut -d: -f2)
  admins=$(printf '%s' "$shadow" | cut -d: -f3)
  shadow_members=$(printf '%s' "$shadow" | cut -d: -f4)
  case $password in
    '!'* | '*' | '') ;;
    *) refuse "the group $group has a password (newgrp would let anyone knowing it join)" ;;
  esac
  [ -z "$admins$shadow_members" ] || refuse "the group $group has administrators or members in gshadow"
fi
if [ -r /etc/subgid ]; then
  covering=$(awk -F: -v gid="$gid" '$2 <= gid && gid < $2 + $3 { printf "%s ", $1 }' /etc/subgid)
  [ -z "$covering" ] || refuse "the group $group lies in the subordinate groups of ${covering% }"
fi

# The owner first: a change of owner clears the set-group-ID bit.
chown -h "root:$group" "$program"
chmod 2755 "$program"
echo "Vorn Controls: $program is set-group-ID to $group ($gid)"
