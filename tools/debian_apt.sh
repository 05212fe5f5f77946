# Shared by tools/setup.sh and tools/interpreters.sh (sourced, not run): Debian source and binary
# packages fetched with apt under a private configuration in $CACHE/apt-SUITE (sources) and
# $CACHE/apt-SUITE-binary (binaries), so that the machine's own sources, package lists and
# preferences stay untouched. apt checks every file against the suite's index, whose signature it
# checks against Debian's archive keyring.

# The apt options of a private configuration in directory $1, whose sources.list the caller writes.
debian_apt_options() {
    printf '%s\n' -o "Dir::Etc::sourcelist=$1/sources.list" -o "Dir::Etc::sourceparts=/dev/null" \
        -o "Dir::State::Lists=$1/lists" -o "Dir::Cache=$1/cache" -o "APT::Sandbox::User=root"
}

# Downloads source package $2 (a name, or name=version) of Debian suite $1 into directory $3.
# apt's own messages go to standard error; fails as apt does.
debian_source_download() {
    local suite=$1 source=$2 dest=$3 apt_dir="$CACHE/apt-$1"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache" "$dest"
    cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main
LIST
    local opts; mapfile -t opts < <(debian_apt_options "$apt_dir")
    apt-get "${opts[@]}" update -qq && (cd "$dest" && apt-get "${opts[@]}" source --download-only -qq "$source")
}

# Downloads the amd64 binary packages $3... (each name=version) of Debian suite $1 into directory
# $2. The index is signed but may be past its Valid-Until date (sid's often is between two
# pushes): the date is not checked, the signature and every file's hash are. Only the machine's
# own architecture and its pinned versions are asked for, whatever the machine's apt says.
debian_binary_download() {
    local suite=$1 dest=$2 apt_dir="$CACHE/apt-$1-binary"; shift 2
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache" "$dest"
    cat >"$apt_dir/sources.list" <<LIST
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main
LIST
    local opts; mapfile -t opts < <(debian_apt_options "$apt_dir")
    opts+=(-o Acquire::Check-Valid-Until=false -o Acquire::Languages=none
           -o Dir::Etc::preferences=/dev/null -o Dir::Etc::preferencesparts=/dev/null)
    apt-get "${opts[@]}" update -qq && (cd "$dest" && apt-get "${opts[@]}" download -qq "$@")
}
