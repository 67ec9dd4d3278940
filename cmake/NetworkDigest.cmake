# Run as a script (cmake -DFILE=... -P NetworkDigest.cmake): writes FILE.sha256 beside a converted
# network, the SHA-256 of its bytes in hexadecimal and its name, which the network loader checks
# before it reads FILE, so that a file damaged since it was written is refused by name.
get_filename_component(name ${FILE} NAME)
file(SHA256 ${FILE} digest)
file(WRITE ${FILE}.sha256.tmp "${digest}  ${name}\n")
file(RENAME ${FILE}.sha256.tmp ${FILE}.sha256)
