# The repository's libraries, each a folder with its own CMakeLists.txt, in
# the order the builds add them: the host before the installer, which packages
# its program, and the host's test fixtures before the relay's tests use them.
set(HOPLARK_LIBRARIES hoplark-base hoplark-wire hoplark-video hoplark-timing hoplark-input hoplark-link
  hoplark-host hoplark-phone hoplark-relay hoplark-look hoplark-setup)
