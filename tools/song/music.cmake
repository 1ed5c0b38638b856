# The build's music for "/CDDATA/SOUNDS" of system.ufs: two songs converted
# by qpxsong from the MIDI files qpxsonggen writes (THEME.HMP loops,
# FANFARE.HMP takes a global branch), and the FM banks made by qpxbank from
# the GENMIDI lump of freedoom (BSD licence), when that is installed.
set(QPX_MUSIC_DIR ${QPX_ASSET_DIR}/music)
set(QPX_MUSIC_FILES ${QPX_MUSIC_DIR}/THEME.HMP ${QPX_MUSIC_DIR}/FANFARE.HMP)
add_custom_command(
  OUTPUT ${QPX_MUSIC_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QPX_MUSIC_DIR}
  COMMAND qpxsonggen ${QPX_MUSIC_DIR}
  COMMAND qpxsong ${QPX_MUSIC_DIR}/THEME.MID ${QPX_MUSIC_DIR}/THEME.HMP
  COMMAND qpxsong ${QPX_MUSIC_DIR}/FANFARE.MID ${QPX_MUSIC_DIR}/FANFARE.HMP
  DEPENDS qpxsong qpxsonggen
  COMMENT "Making the demo's songs"
  VERBATIM)
find_file(QPX_GENMIDI_WAD NAMES freedoom2.wad freedoom1.wad PATHS /usr/share/games/doom NO_DEFAULT_PATH)
if(QPX_GENMIDI_WAD)
  list(APPEND QPX_MUSIC_FILES ${QPX_MUSIC_DIR}/MELODIC.BNK ${QPX_MUSIC_DIR}/DRUM.BNK)
  add_custom_command(
    OUTPUT ${QPX_MUSIC_DIR}/MELODIC.BNK ${QPX_MUSIC_DIR}/DRUM.BNK
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QPX_MUSIC_DIR}
    COMMAND qpxbank -o ${QPX_MUSIC_DIR} ${QPX_GENMIDI_WAD}
    DEPENDS qpxbank
    COMMENT "Making the FM banks from freedoom's GENMIDI"
    VERBATIM)
else()
  message(WARNING "qpx: freedoom not found (package freedoom); no FM banks in system.ufs")
endif()
set(QPX_MUSIC_COPY COMMAND ${CMAKE_COMMAND} -E copy ${QPX_MUSIC_FILES} ${QPX_SOUND_STAGE})
