# Shared by tools/setup.sh and tools/interpreters.sh (sourced, not run): Debian source packages
# fetched with apt under a private configuration in $CACHE/apt-SUITE, so that the machine's own
# sources and package lists stay untouched. apt checks every file against the suite's index,
# whose signature it checks against Debian's archive keyring.

# Downloads source package $2 (a name, or name=version) of Debian suite $1 into directory $3.
# apt's own messages go to standard error; fails as apt does.
debian_source_download() {
    local suite=$1 source=$2 dest=$3 apt_dir="$CACHE/apt-$1"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache" "$dest"
    cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main
LIST
    local opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=/dev/null"
                -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                -o "APT::Sandbox::User=root")
    apt-get "${opts[@]}" update -qq && (cd "$dest" && apt-get "${opts[@]}" source --download-only -qq "$source")
}
