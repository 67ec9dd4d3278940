#!/usr/bin/env bash
# Prepares a Debian 12 machine: installs the libraries that Nexo builds with, and unpacks the
# outside programs and media that judge it in the tests under build/tools. Safe to run again; it
# does only what is missing, and leaves the system's package sources as they are.
#
#   scripts/setup.sh [--fuzz | --gcompris | --packages]
#
# --fuzz also installs the fuzzing compiler, --gcompris also unpacks the pictures that
# scripts/false_finds.py counts on, and --packages prints, one a line, the Debian packages that it
# installs where they are missing, and changes nothing. JOBS=N builds what it builds with N jobs
# (by default, as many as there are processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tools=$root/build/tools
apt_dir=$tools/apt

packages=(
  g++ make cmake ninja-build ccache pkg-config clang-format dpkg-dev xz-utils
  libasound2-dev libcairo2-dev libcurl4-openssl-dev libfdk-aac-dev libkissfft-dev libmpg123-dev
  libjpeg62-turbo-dev libpng-dev libsoundtouch-dev libssl-dev libyuv-dev rapidjson-dev zlib1g-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libx11-dev libxcb1-dev fonts-dejavu-core
  libcli11-dev libfontconfig-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  binutils libpcre2-8-0 openssl
  libflatbuffers-dev flatbuffers-compiler libopencv-core-dev libopencv-imgproc-dev libminizip-dev
  liblz4-dev libopenblas-dev python3
)
# The build fetches the public trained networks with npm; a Node.js of another source may bring
# its own npm, which Debian's would conflict with.
command -v npm >/dev/null || packages+=(npm)
# Only fuzzing needs a second compiler.
[[ ${1:-} != --fuzz ]] || packages+=(clang-19 libclang-rt-19-dev)
if [[ ${1:-} == --packages ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

say() { printf 'setup: %s\n' "$*"; }

as_root() {
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

# Prints "URI SUITE" for each of Debian's own archives among the machine's sources.
debian_archives() {
  # shellcheck disable=SC2016
  apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk '$2 ~ /^bookworm(-updates|-security)?$/ && $3 == "main" { print $1, $2 }' | sort -u
}

# fdk-aac is in non-free and ffmpeg is built from its source package, so apt runs with a private
# source list that adds both to the machine's own mirror.
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
  -o "Dir::State::Lists=$apt_dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User=root -qq
)
apt_ready=
prepare_apt() {
  [[ -z $apt_ready ]] || return 0
  mkdir -p "$apt_dir/none" "$apt_dir/lists/partial"
  local key='[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]' uri suite
  debian_archives | while read -r uri suite; do
    echo "deb $key $uri $suite main non-free"
    echo "deb-src $key $uri $suite main"
  done >"$apt_dir/sources.list"
  if [[ ! -s $apt_dir/sources.list ]]; then
    say "this machine has no Debian 12 package source" >&2
    exit 1
  fi
  apt-get "${apt_options[@]}" update
  apt_ready=yes
}

install_packages() {
  local missing=() package
  for package in "${packages[@]}"; do
    [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) == installed ]] ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  say "installing ${missing[*]}"
  prepare_apt
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null
}

# unpack PACKAGE...: extracts packages into $scratch/root without installing them.
unpack() {
  say "unpacking $* under build/tools"
  prepare_apt
  (cd "$scratch" && apt-get "${apt_options[@]}" download "$@")
  local deb
  for deb in "$scratch"/*.deb; do
    dpkg -x "$deb" "$scratch/root"
    rm "$deb"
  done
}

provide_nginx() {
  [[ ! -x $tools/bin/nginx ]] || return 0
  unpack nginx libnginx-mod-rtmp
  cp "$scratch/root/usr/lib/nginx/modules/ngx_rtmp_module.so" "$tools/lib/"
  cp "$scratch/root/usr/sbin/nginx" "$tools/bin/"
}

# The peer that the encoder benchmark runs beside.
provide_vpxenc() {
  [[ ! -x $tools/bin/vpxenc ]] || return 0
  unpack vpx-tools libvpx7
  cp -P "$scratch"/root/usr/lib/*/libvpx.so.* "$scratch/root/usr/bin/vpxenc" "$tools/lib/"
  cat >"$tools/bin/vpxenc" <<'END'
#!/bin/sh
lib=$(dirname "$0")/../lib
LD_LIBRARY_PATH=$lib exec "$lib/vpxenc" "$@"
END
  chmod +x "$tools/bin/vpxenc"
}

# Debian's binary ffmpeg pulls in dozens of media libraries, so a decode-only one is built instead.
# With only --disable-x86asm in place of --disable-asm its scaler silently corrupts chroma.
build_ffmpeg() {
  say "building a decode-only ffmpeg under build/tools"
  prepare_apt
  (
    cd "$scratch"
    apt-get "${apt_options[@]}" source ffmpeg
    cd ffmpeg-*/
    ./configure --disable-everything --disable-autodetect --disable-doc --disable-debug \
      --disable-asm --disable-avdevice --enable-zlib \
      --enable-decoder=h264,hevc,aac,aac_latm,pcm_s16le,rawvideo,msmpeg4v3 \
      --enable-parser=h264,hevc,aac \
      --enable-demuxer=flv,live_flv,mov,h264,hevc,aac,wav,rawvideo,yuv4mpegpipe,rtp,sdp,avi \
      --enable-encoder=rawvideo,pcm_s16le,wrapped_avframe,png \
      --enable-muxer=rawvideo,pcm_s16le,wav,null,framemd5,yuv4mpegpipe,image2,flv \
      --enable-bsf=h264_mp4toannexb,trace_headers --enable-protocol=file,pipe,tcp,udp,rtp,rtmp \
      --enable-filter=scale,format,aresample,aformat,psnr,ssim,null,anull
    make -j"${JOBS:-$(nproc)}" ffmpeg ffprobe
    cp ffmpeg ffprobe "$tools/bin/"
  ) >"$tools/ffmpeg-build.log" 2>&1 &
  wait $! || {
    tail -n 30 "$tools/ffmpeg-build.log" >&2
    exit 1
  }
}

# An ffmpeg built before it read AVI files (the pedestrians' clip) is built again.
provide_ffmpeg() {
  [[ ! -x $tools/bin/ffprobe ]] || ! "$tools/bin/ffmpeg" -hide_banner -demuxers 2>/dev/null |
    grep -qw avi || return 0
  if command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null; then
    ln -sf "$(command -v ffmpeg)" "$(command -v ffprobe)" "$tools/bin/"
  else
    build_ffmpeg
  fi
}

# 1280x720, 20 frames a second, 280 frames.
provide_clip() {
  [[ ! -f $tools/media/cockatoo.y4m ]] || return 0
  unpack python3-imageio
  "$tools/bin/ffmpeg" -nostdin -v error -i "$(find "$scratch/root" -name cockatoo.mp4)" -an \
    -pix_fmt yuv420p -f yuv4mpegpipe "$scratch/clip.y4m"
  mv "$scratch/clip.y4m" "$tools/media/cockatoo.y4m"
}

# Read speech, 16 kHz mono, as speech/1.wav, speech/2.wav and so on.
provide_speech() {
  [[ ! -d $tools/media/speech ]] || return 0
  unpack pocketsphinx-testdata
  mkdir "$scratch/speech"
  local count=0 recording
  while read -r recording; do
    cp "$recording" "$scratch/speech/$((++count)).wav"
  done < <(find "$scratch/root" -path '*librivox*' -name '*.wav' | sort)
  mv "$scratch/speech" "$tools/media/"
}

# Photographs that the effects are judged on: a portrait (astronaut.png, 512 x 512), a grey
# portrait (camera.png), two without a person (coffee.png, chelsea.png), and a footballer in full
# stride, all of his body in view (footballer.png, 548 x 342, from a JPEG), as photos/NAME.
provide_photos() {
  [[ ! -f $tools/media/photos/footballer.png ]] || return 0
  unpack python3-skimage opencv-doc libjpeg-turbo-progs libjpeg62-turbo
  rm -rf "$scratch/photos"
  mkdir "$scratch/photos"
  local name
  for name in astronaut camera coffee chelsea; do
    cp "$(find "$scratch/root" -path "*/skimage/data/$name.png")" "$scratch/photos/"
  done
  LD_LIBRARY_PATH=$(dirname "$(find "$scratch/root" -name "libjpeg.so.62" | head -1)") \
    "$scratch/root/usr/bin/djpeg" -pnm "$(find "$scratch/root" -path '*/examples/data/messi5.jpg')" \
    >"$scratch/footballer.ppm"
  python3 "$root/scripts/ppm_to_png.py" "$scratch/footballer.ppm" \
    "$scratch/photos/footballer.png"
  rm -rf "$tools/media/photos"
  mv "$scratch/photos" "$tools/media/"
}

# People small and several: opencv-doc's pedestrians (vtest.avi, 768 x 576, 10 frames a second,
# seen from a first floor), frames 81 to 200 as crowd.y4m, and two frames of two people passing a
# ball indoors (basketball1.png and basketball2.png, 640 x 480, grey) among the photos.
provide_crowd() {
  [[ ! -f $tools/media/crowd.y4m || ! -f $tools/media/photos/basketball2.png ]] || return 0
  unpack opencv-doc
  local data
  data=$(dirname "$(find "$scratch/root" -path '*/examples/data/vtest.avi')")
  "$tools/bin/ffmpeg" -nostdin -v error -i "$data/vtest.avi" -ss 8 -frames:v 120 -pix_fmt yuv420p \
    -f yuv4mpegpipe "$scratch/crowd.y4m"
  cp "$data/basketball1.png" "$data/basketball2.png" "$tools/media/photos/"
  mv "$scratch/crowd.y4m" "$tools/media/crowd.y4m"
}

# read_bundle BUNDLE OUT: writes the WebP pictures of a Qt resource bundle (GCompris keeps each
# activity's pictures in one) into OUT under their own names.
read_bundle() {
  python3 - "$1" "$2" <<'PY'
import os, struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:4] == b"qres"
version, tree, blobs, names = struct.unpack(">IIII", data[4:20])
entry = 22 if version >= 2 else 14
def name(offset):
    (length,) = struct.unpack(">H", data[names + offset:names + offset + 2])
    return data[names + offset + 6:names + offset + 6 + 2 * length].decode("utf-16-be")
def walk(index):
    at = tree + index * entry
    offset, flags = struct.unpack(">IH", data[at:at + 6])
    if flags & 2:
        count, first = struct.unpack(">II", data[at + 6:at + 14])
        for child in range(first, first + count):
            walk(child)
        return
    (blob,) = struct.unpack(">I", data[at + 10:at + 14])
    (size,) = struct.unpack(">I", data[blobs + blob:blobs + blob + 4])
    body = data[blobs + blob + 4:blobs + blob + 4 + size]
    if flags & 1:
        body = zlib.decompress(body[4:])
    if name(offset).endswith(".webp"):
        open(os.path.join(sys.argv[2], name(offset)), "wb").write(body)
walk(0)
PY
}

# dwebp IN OUT: a WebP picture as PNG, with the decoder unpacked from Debian's webp package.
dwebp() {
  LD_LIBRARY_PATH="$scratch/root/usr/lib/x86_64-linux-gnu" "$scratch/root/usr/bin/dwebp" -quiet \
    "$1" -o "$2"
}

# Photographs of hands, open and in a fist, right and left, palm and back: the pictures of an
# activity of GCompris (gcompris-qt-data; these pictures GPL-3), read out and decoded here.
provide_hand_photos() {
  [[ ! -f $tools/media/photos/left_fist_back.png ]] || return 0
  unpack gcompris-qt-data webp libwebpdemux2 libwebp7
  mkdir "$scratch/hands"
  read_bundle "$scratch/root/usr/share/gcompris-qt/rcc/leftright.rcc" "$scratch/hands"
  local french english
  for french in main_droite:right_hand main_gauche:left_hand poing_droit:right_fist \
                poing_gauche:left_fist; do
    english=${french#*:}
    french=${french%:*}
    dwebp "$scratch/hands/${french}_paume_0.webp" "$tools/media/photos/${english}_palm.png"
    dwebp "$scratch/hands/${french}_dessus_0.webp" "$tools/media/photos/${english}_back.png"
  done
}

# People in poses and with faces that the effects' triggers and counters look for, as
# photos/NAME: a band of mariachis on a terrace (mariachi.png, 1024 x 680; at the right a man laughs
# with his mouth open and his head turned far aside; CC0-1.0, by Elidealista) and a musician seated
# on a stump, his thighs level (didgeridoo.png, 683 x 1024; CC-BY-2.0, by Steve Evans), both from
# the world-music activity of GCompris (gcompris-qt-data); a row of soldiers standing at
# attention, arms at their sides (soldiers.png, 320 x 240), from the GIMP manual (gimp-help-en,
# GFDL-1.2+); and a screen of a camera calibration in which a man holds up a board, his thumb and
# fingers pinching its edge (calibration.png, 800 x 450), from OpenCV's manual (opencv-doc,
# Apache-2.0). The last two from JPEGs.
provide_people_photos() {
  [[ ! -f $tools/media/photos/calibration.png ]] || return 0
  unpack gcompris-qt-data webp libwebpdemux2 libwebp7 gimp-help-en opencv-doc \
    libjpeg-turbo-progs libjpeg62-turbo
  mkdir "$scratch/music"
  read_bundle "$scratch/root/usr/share/gcompris-qt/rcc/explore_world_music.rcc" "$scratch/music"
  dwebp "$scratch/music/mexico.webp" "$tools/media/photos/mariachi.png"
  dwebp "$scratch/music/australia.webp" "$tools/media/photos/didgeridoo.png"
  local jpeg name
  for jpeg in quickie-flip-example-source.jpg:soldiers screen_charuco.jpg:calibration; do
    name=${jpeg#*:}
    jpeg=${jpeg%:*}
    LD_LIBRARY_PATH="$scratch/root/usr/lib/x86_64-linux-gnu" "$scratch/root/usr/bin/djpeg" -pnm \
      "$(find "$scratch/root" -name "$jpeg" | head -1)" >"$scratch/$name.ppm"
    python3 "$root/scripts/ppm_to_png.py" "$scratch/$name.ppm" "$tools/media/photos/$name.png"
  done
}

# Animals whose faces the face detector takes for people's: a calf (calf.png, by Basile Morin), a
# bonnet macaque (macaque.png, by PJeganathan) and meerkats (meerkats.png, by Charles J. Sharp),
# each 1920 x 1080 and CC-BY-SA-4.0, from the erasing activity of GCompris (gcompris-qt-data).
provide_animal_photos() {
  [[ ! -f $tools/media/photos/meerkats.png ]] || return 0
  unpack gcompris-qt-data webp libwebpdemux2 libwebp7
  mkdir "$scratch/animals"
  read_bundle "$scratch/root/usr/share/gcompris-qt/rcc/erase.rcc" "$scratch/animals"
  local name
  for name in calf macaque meerkats; do
    dwebp "$scratch/animals/$name.webp" "$tools/media/photos/$name.png"
  done
}

# A portrait painted on a medallion, a man's face seen from the front (louis.png, 252 x 255), from
# the Braille activity of GCompris (gcompris-qt-data, GPL-3).
provide_portrait_photo() {
  [[ ! -f $tools/media/photos/louis.png ]] || return 0
  unpack gcompris-qt-data webp libwebpdemux2 libwebp7
  mkdir "$scratch/braille"
  read_bundle "$scratch/root/usr/share/gcompris-qt/rcc/louis-braille.rcc" "$scratch/braille"
  dwebp "$scratch/braille/louis.webp" "$tools/media/photos/louis.png"
}

# read_jpegs FILE OUT: writes the JPEG pictures held in FILE (a Scratch project keeps each
# photographed costume as one) into OUT as 0.jpg, 1.jpg and so on, in the order they are stored.
read_jpegs() {
  python3 - "$1" "$2" <<'PY'
import os, sys
data = open(sys.argv[1], "rb").read()
at = count = 0
def end_of_jpeg(pos):
    """Where the JPEG that starts at pos ends: its marker segments up to the start of the scan,
    then the scan's coded data up to the end marker; None for bytes that only look like one."""
    pos += 2
    while pos + 4 <= len(data) and data[pos] == 0xFF and 0xC0 <= data[pos + 1] < 0xFF:
        if data[pos + 1] == 0xDA:
            end = data.find(b"\xff\xd9", pos)
            return end + 2 if end > 0 else None
        pos += 2 + int.from_bytes(data[pos + 2:pos + 4], "big")
    return None
while (at := data.find(b"\xff\xd8\xff", at)) >= 0:
    end = end_of_jpeg(at)
    if end is None:
        at += 3
        continue
    open(os.path.join(sys.argv[2], f"{count}.jpg"), "wb").write(data[at:end])
    at, count = end, count + 1
PY
}

# Scratch's media (the scratch package; CC-BY-SA-3.0, by the Massachusetts Institute of
# Technology). People photographed whole and cut out on white, as photos/NAME: a girl with both
# arms raised (arms_raised.png, 114 x 220), a woman in a star jump, arms level and legs spread
# (star_jump.png, 142 x 200), a man in a long coat pointing with his left arm level (pointing.png,
# 120 x 200), a footballer standing, arms at his sides (standing_player.png, 74 x 200), a woman
# in the splits, arms out a little below level (splits.png, 160 x 67), and one woman standing
# (standing_woman.png, 136 x 200) and seated on nothing seen, her right thigh near level
# (seated_woman.png, 123 x 180). And the frames of a
# stop-motion clip of one man seated with a toy sheep, from the project "Ewe and Me", 320 x 240, as
# stop_motion/0.png to 22.png in the project's order: he looks at the camera, bows his head,
# throws it back laughing with his eyes shut.
provide_scratch_photos() {
  [[ ! -f $tools/media/photos/stop_motion/22.png || ! -f $tools/media/photos/seated_woman.png ]] ||
    return 0
  unpack scratch libjpeg-turbo-progs libjpeg62-turbo
  local media=$scratch/root/usr/share/scratch name
  for name in anna-3:arms_raised cassy-jumping-2:star_jump ed:pointing \
              football-stand:standing_player jodi2:splits marissa:standing_woman \
              marissa-sitting:seated_woman; do
    python3 "$root/scripts/gif_to_png.py" "$media/Media/Costumes/People/${name%:*}.gif" \
      "$tools/media/photos/${name#*:}.png"
  done
  mkdir "$scratch/ewe" "$scratch/stop_motion"
  read_jpegs "$media/Projects/Animation/5 EweAndMe.sb" "$scratch/ewe"
  local jpeg
  for jpeg in "$scratch"/ewe/*.jpg; do
    name=$(basename "$jpeg" .jpg)
    LD_LIBRARY_PATH="$scratch/root/usr/lib/x86_64-linux-gnu" "$scratch/root/usr/bin/djpeg" -pnm \
      "$jpeg" >"$scratch/ewe/$name.ppm"
    python3 "$root/scripts/ppm_to_png.py" "$scratch/ewe/$name.ppm" "$scratch/stop_motion/$name.png"
  done
  rm -rf "$tools/media/photos/stop_motion"
  mv "$scratch/stop_motion" "$tools/media/photos/"
}

# Every picture of GCompris (gcompris-qt-data; GPL-3 and the licences its credits name), 870 of
# animals, people, paintings, drawings, monuments and things, as gcompris/BUNDLE/NAME.png, for
# scripts/false_finds.py, which counts what the hand and body roads take for hands and people.
provide_gcompris_pictures() {
  [[ ! -d $tools/media/gcompris ]] || return 0
  unpack gcompris-qt-data webp libwebpdemux2 libwebp7
  local bundle name picture
  for bundle in "$scratch"/root/usr/share/gcompris-qt/rcc/*.rcc; do
    name=$(basename "$bundle" .rcc)
    mkdir -p "$scratch/gcompris/$name" "$scratch/webp/$name"
    read_bundle "$bundle" "$scratch/webp/$name"
    for picture in "$scratch/webp/$name"/*.webp; do
      [[ -e $picture ]] || continue
      dwebp "$picture" "$scratch/gcompris/$name/$(basename "$picture" .webp).png"
    done
  done
  mv "$scratch/gcompris" "$tools/media/"
}

# More pictures that no test uses, for the count of the face road's finds: the sample pictures of
# opencv-doc (a mandrill, a rendered monkey's head, fruit, a painting, chessboards and more,
# Apache-2.0 and the licences it names) and of python3-skimage (BSD-3-Clause and the licences
# its data's notes name), as debian/PACKAGE/NAME.png, and Tux Paint's stamps
# (tuxpaint-stamps-default; GPL-2+ and the licences of its notes: photographs of animals, plants
# and things cut out, drawings), Scratch's costumes (scratch, CC-BY-SA-3.0: people and animals
# photographed whole and cut out, drawings, things) and the GIMP manual's examples (gimp-help-en,
# GFDL-1.2+: photographs of people, faces, landscapes and things, often several times over as
# filters change them, and the program's windows), as debian/PACKAGE/FOLDER/.../NAME.png.
# scripts/false_finds.py leaves out any that is one of the tests' photographs.
provide_debian_pictures() {
  [[ ! -d $tools/media/debian ]] || return 0
  unpack opencv-doc python3-skimage tuxpaint-stamps-default scratch gimp-help-en \
    libjpeg-turbo-progs libjpeg62-turbo
  local out=$scratch/debian picture name
  mkdir -p "$out/opencv-doc" "$out/python3-skimage"
  for picture in "$scratch"/root/usr/share/doc/opencv-doc/examples/data/*.{jpg,png} \
                 "$scratch"/root/usr/lib/python3/dist-packages/skimage/data/*.{jpg,png}; do
    name=opencv-doc
    [[ $picture != */skimage/* ]] || name=python3-skimage
    name=$out/$name/$(basename "${picture%.*}").png
    if [[ $picture == *.png ]]; then
      cp "$picture" "$name"
    # skimage's truncated.jpg is broken on purpose.
    elif LD_LIBRARY_PATH="$scratch/root/usr/lib/x86_64-linux-gnu" "$scratch/root/usr/bin/djpeg" \
           -rgb -pnm "$picture" >"$scratch/picture.ppm" 2>/dev/null; then
      python3 "$root/scripts/ppm_to_png.py" "$scratch/picture.ppm" "$name"
    fi
  done
  (cd "$scratch/root/usr/share/tuxpaint" && find stamps -name '*.png' |
    while read -r picture; do
      mkdir -p "$out/tuxpaint-stamps-default/$(dirname "${picture#stamps/}")"
      cp "$picture" "$out/tuxpaint-stamps-default/${picture#stamps/}"
    done)
  (cd "$scratch/root/usr/share/scratch/Media/Costumes" &&
    find . \( -name '*.gif' -o -name '*.png' \) | sort | while read -r picture; do
      name=$out/scratch/${picture#./}
      mkdir -p "$(dirname "$name")"
      if [[ $picture == *.png ]]; then
        cp "$picture" "$name"
      else
        python3 "$root/scripts/gif_to_png.py" "$picture" "${name%.gif}.png"
      fi
    done)
  # The manual's examples but those of the soldiers, whose photograph the tests use.
  (cd "$scratch/root/usr/share/gimp/2.0/help/en/images" &&
    find . \( -name '*.jpg' -o -name '*.png' \) ! -name 'quickie-flip-*' | sort |
    while read -r picture; do
      name=$out/gimp-help-en/${picture#./}
      mkdir -p "$(dirname "$name")"
      if [[ $picture == *.png ]]; then
        cp "$picture" "$name"
      elif LD_LIBRARY_PATH="$scratch/root/usr/lib/x86_64-linux-gnu" \
             "$scratch/root/usr/bin/djpeg" -rgb -pnm "$picture" >"$scratch/picture.ppm" \
             2>/dev/null; then
        python3 "$root/scripts/ppm_to_png.py" "$scratch/picture.ppm" "${name%.jpg}.png"
      fi
    done)
  mv "$out" "$tools/media/"
}

mkdir -p "$tools"/{bin,lib,media}
scratch=$(mktemp -d "$tools/scratch.XXXXXX")
trap 'rm -rf "$scratch" "$apt_dir"' EXIT

install_packages
provide_nginx
provide_vpxenc
provide_ffmpeg
provide_clip
provide_speech
provide_photos
provide_hand_photos
provide_people_photos
provide_animal_photos
provide_portrait_photo
provide_scratch_photos
provide_crowd
# Only the count of false finds (scripts/false_finds.py) reads these.
if [[ ${1:-} == --gcompris ]]; then
  provide_gcompris_pictures
  provide_debian_pictures
fi
