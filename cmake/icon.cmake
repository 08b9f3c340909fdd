# The shortcuts' Windows icon: seven square PNG images (16 to 256 pixels, 32-bit) drawn from an
# SVG with rsvg-convert and packed with icotool at build time, so nothing generated is committed.
find_program(VELNOR_RSVG_CONVERT rsvg-convert)
find_program(VELNOR_ICOTOOL icotool)
if(NOT VELNOR_RSVG_CONVERT OR NOT VELNOR_ICOTOOL)
  message(FATAL_ERROR "rsvg-convert and icotool are missing (librsvg2-bin, icoutils): run scripts/setup.sh first.")
endif()

set(VELNOR_ICON_SIZES 16 24 32 48 64 128 256)

# Makes the icon file `out` from the drawing `svg`.
function(velnor_make_icon svg out)
  get_filename_component(work ${out} DIRECTORY)
  get_filename_component(stem ${out} NAME_WE)
  set(pngs)
  set(raws)
  foreach(size ${VELNOR_ICON_SIZES})
    set(png ${work}/${stem}-${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${VELNOR_RSVG_CONVERT} --width=${size} --height=${size} --format=png --output=${png} ${svg}
      DEPENDS ${svg}
      COMMENT "Drawing ${stem} at ${size} pixels" VERBATIM)
    list(APPEND pngs ${png})
    list(APPEND raws --raw=${png})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${VELNOR_ICOTOOL} --create --output=${out} ${raws}
    DEPENDS ${pngs}
    COMMENT "Packing ${out}" VERBATIM)
endfunction()
