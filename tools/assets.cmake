# The default assets the video core loads at start-up, made at build time so
# that the tree carries none of them: "standard.pal" (the built-in ramp
# set), its shade tables "standard.DRK" and "standard.LHT", and
# "standard.fnt" rendered from DejaVu Sans (Debian: fonts-dejavu-core).
# They land in <build>/assets, and packed by ufstool under "/CDDATA/SYSTEM"
# (where the video core looks first) in the library image
# <build>/assets/system.ufs, for a game's "UFSMain" or "UFSAdd1" key. The
# demo's sounds go under "/CDDATA/SOUNDS" of the same image.
set(QPX_ASSET_DIR ${CMAKE_BINARY_DIR}/assets)
find_file(QPX_DEFAULT_FONT_FILE NAMES DejaVuSans.ttf
  PATHS /usr/share/fonts /usr/local/share/fonts
  PATH_SUFFIXES truetype/dejavu dejavu TTF
  DOC "outline font the default standard.fnt is rendered from")
set(QPX_DEFAULT_FONT_SIZE 11 CACHE STRING "pixel size of the default font")

add_custom_command(
  OUTPUT ${QPX_ASSET_DIR}/standard.pal ${QPX_ASSET_DIR}/standard.DRK ${QPX_ASSET_DIR}/standard.LHT
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QPX_ASSET_DIR}
  COMMAND qpxpal ramps -o ${QPX_ASSET_DIR}/standard.pal --shades
  DEPENDS qpxpal
  COMMENT "Making the default palette and shade tables"
  VERBATIM)
set(QPX_ASSETS ${QPX_ASSET_DIR}/standard.pal ${QPX_ASSET_DIR}/standard.DRK
  ${QPX_ASSET_DIR}/standard.LHT)

if(QPX_DEFAULT_FONT_FILE)
  add_custom_command(
    OUTPUT ${QPX_ASSET_DIR}/standard.fnt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QPX_ASSET_DIR}
    COMMAND qpxfnt ${QPX_DEFAULT_FONT_FILE} --size ${QPX_DEFAULT_FONT_SIZE} --steps 4
      -o ${QPX_ASSET_DIR}/standard.fnt
    DEPENDS qpxfnt ${QPX_DEFAULT_FONT_FILE}
    COMMENT "Rendering the default font"
    VERBATIM)
  list(APPEND QPX_ASSETS ${QPX_ASSET_DIR}/standard.fnt)
else()
  message(WARNING "qpx: DejaVuSans.ttf not found (install fonts-dejavu-core); no standard.fnt")
endif()

# The sound kit's driver files: markers naming the virtual card's drivers,
# found along the search path as a game finds the real ones.
set(QPX_DRIVER_FILES)
foreach(pair "HMIDRV.386|digital" "HMIMDRV.386|MIDI" "HMIDET.386|detection")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 what)
  file(CONFIGURE OUTPUT ${QPX_ASSET_DIR}/${file}
    CONTENT "QPX virtual sound driver: ${what}\n" @ONLY)
  list(APPEND QPX_DRIVER_FILES ${QPX_ASSET_DIR}/${file})
endforeach()

# The demo's sounds: made from formulas by qpxsndgen, turned into samples by
# qpxsnd, which also writes their "oxa.ini" sections into sound.ini (the list
# in section "QPXDEMO", the demo's own).
set(QPX_SOUND_STAGE ${QPX_ASSET_DIR}/image/CDDATA/SOUNDS)
set(QPX_SOUND_SAMPLES ${QPX_ASSET_DIR}/sounds/hit.RAW ${QPX_ASSET_DIR}/sounds/key.RAW
  ${QPX_ASSET_DIR}/sounds/hum.RAW)
if(TARGET qpxsnd)
  add_custom_command(
    OUTPUT ${QPX_SOUND_SAMPLES} ${QPX_ASSET_DIR}/sound.ini
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QPX_ASSET_DIR}/sounds
    COMMAND qpxsndgen sounds
    COMMAND ${CMAKE_COMMAND} -E rm -f sound.ini
    COMMAND qpxsnd -o sounds --ini sound.ini --section QPXDEMO sounds/hit.wav sounds/key.flac
      sounds/hum.ogg,loopcount=endless,volume=20000
    WORKING_DIRECTORY ${QPX_ASSET_DIR}
    DEPENDS qpxsnd qpxsndgen
    COMMENT "Making the demo's sounds"
    VERBATIM)
else()
  set(QPX_SOUND_SAMPLES)
endif()

include(${CMAKE_CURRENT_SOURCE_DIR}/song/music.cmake)

set(QPX_ASSET_STAGE ${QPX_ASSET_DIR}/image/CDDATA/SYSTEM)
set(QPX_SOUND_COPY)
if(QPX_SOUND_SAMPLES)
  set(QPX_SOUND_COPY COMMAND ${CMAKE_COMMAND} -E copy ${QPX_SOUND_SAMPLES} ${QPX_SOUND_STAGE})
endif()
add_custom_command(
  OUTPUT ${QPX_ASSET_DIR}/system.ufs
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QPX_ASSET_DIR}/image
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QPX_ASSET_STAGE} ${QPX_SOUND_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${QPX_ASSETS} ${QPX_ASSET_STAGE}
  ${QPX_SOUND_COPY}
  ${QPX_MUSIC_COPY}
  COMMAND ufstool create ${QPX_ASSET_DIR}/system.ufs ${QPX_ASSET_DIR}/image --force
  COMMAND ufstool check ${QPX_ASSET_DIR}/system.ufs
  DEPENDS ufstool ${QPX_ASSETS} ${QPX_SOUND_SAMPLES} ${QPX_MUSIC_FILES}
  COMMENT "Packing the default assets into system.ufs"
  VERBATIM)

add_custom_target(qpx_assets ALL DEPENDS ${QPX_ASSETS} ${QPX_ASSET_DIR}/system.ufs)
install(FILES ${QPX_ASSETS} ${QPX_ASSET_DIR}/system.ufs ${QPX_DRIVER_FILES}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/qpx)
if(QPX_SOUND_SAMPLES)
  install(FILES ${QPX_ASSET_DIR}/sound.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/qpx)
endif()
