# The repository's libraries, each a folder with its own CMakeLists.txt, in
# the order the builds add them: each after the libraries it links, the
# link's users (the test phone, the relay and the host) after the link, and
# the installer after the host, whose program it packages.
set(HOPLARK_LIBRARIES hoplark-base hoplark-wire hoplark-video hoplark-timing hoplark-input hoplark-link
  hoplark-phone hoplark-relay hoplark-host hoplark-look hoplark-setup)
