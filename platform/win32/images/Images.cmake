# The version-resource images of the machine profiles: every profile's system
# folder holds "winver.exe" and "shdocvw.dll" with the profile's language and
# versions (and on 64-bit Windows a 64-bit copy in System32, a 32-bit one in
# SysWOW64). They are real PE images, resource-only, made here with the
# mingw-w64 binutils (windres + ld) and embedded into the layer as generated
# source (ProfileImages.cpp), from which MachineRoot::Create writes them.
#
# Table: profile | language id | winver.exe version | shdocvw.dll version | bits
set(WIN32_PROFILE_IMAGES
  "win95|1033|4.0.950.0|4.40.308.0|32"
  "win98|1033|4.10.1998.0|4.72.3110.8|32"
  "win98se|1033|4.10.2222.0|5.0.2614.3500|32"
  "winme|1033|4.90.3000.0|5.50.4134.100|32"
  "nt4|1033|4.0.1381.1|6.0.2800.1106|32"
  "win2000|1033|5.0.2195.6717|6.0.2800.1106|32"
  "xp|1033|5.1.2600.5512|6.0.2900.5512|32"
  "xp64|1033|5.2.3790.3959|6.0.3790.3959|64"
  "2003|1033|5.2.3790.3959|6.0.3790.3959|32"
  "vista|1033|6.0.6002.18005|6.0.6002.18005|32"
  "vista64|1033|6.0.6002.18005|6.0.6002.18005|64"
  "2008|1033|6.0.6002.18005|6.0.6002.18005|64"
  "win7|1033|6.1.7601.17514|6.1.7601.17514|64"
  "win7-x86|1033|6.1.7601.17514|6.1.7601.17514|32"
  "2008r2|1033|6.1.7601.17514|6.1.7601.17514|64")

find_program(WIN32_WINDRES32 i686-w64-mingw32-windres REQUIRED)
find_program(WIN32_LD32 i686-w64-mingw32-ld REQUIRED)
find_program(WIN32_WINDRES64 x86_64-w64-mingw32-windres REQUIRED)
find_program(WIN32_LD64 x86_64-w64-mingw32-ld REQUIRED)

set(_images_dir ${CMAKE_CURRENT_BINARY_DIR}/profile-images)
file(MAKE_DIRECTORY ${_images_dir})
set(_image_files)    # every image made (unique)
set(_image_rows)     # "profile|file|bits|image file" lines for the generator

# win32_profile_image(<out var> <file name> <version> <language> <bits>)
function(_win32_profile_image out file version language bits)
  string(REPLACE "." "," commas "${version}")
  get_filename_component(stem "${file}" NAME_WE)
  get_filename_component(ext "${file}" EXT)
  set(name "${stem}-${version}-${language}-${bits}${ext}")
  set(image "${_images_dir}/${name}")
    set(RC_VERSION "${version}")
    set(RC_VERSION_COMMAS "${commas}")
    set(RC_FILE "${file}")
    set(RC_INTERNAL "${stem}")
    math(EXPR hex_language "${language}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex_language}" 2 -1 hex_language)
    string(LENGTH "${hex_language}" len)
    while(len LESS 4)
      set(hex_language "0${hex_language}")
      string(LENGTH "${hex_language}" len)
    endwhile()
    string(TOUPPER "${hex_language}04B0" RC_TABLE)
    set(RC_LANGUAGE "${language}")
    if(ext STREQUAL ".exe")
      set(RC_FILETYPE "0x1")
      set(RC_DESCRIPTION "Version Reporter Applet")
    else()
      set(RC_FILETYPE "0x2")
      set(RC_DESCRIPTION "Shell Doc Object and Control Library")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/platform/win32/images/version.rc.in "${image}.rc" @ONLY)
  if(bits EQUAL 64)
    set(windres ${WIN32_WINDRES64})
    set(ld ${WIN32_LD64})
  else()
    set(windres ${WIN32_WINDRES32})
    set(ld ${WIN32_LD32})
  endif()
  if(ext STREQUAL ".exe")
    set(kind --subsystem=windows)
  else()
    set(kind --dll)
  endif()
  get_property(made GLOBAL PROPERTY WIN32_PROFILE_IMAGES_MADE)
  if(NOT "${image}" IN_LIST made)
    set_property(GLOBAL APPEND PROPERTY WIN32_PROFILE_IMAGES_MADE "${image}")
    add_custom_command(OUTPUT "${image}"
      COMMAND ${windres} --preprocessor=${PROJECT_SOURCE_DIR}/platform/win32/images/rc-passthrough.sh
              "${image}.rc" -O coff -o "${image}.o"
      COMMAND ${ld} --no-insert-timestamp --entry=0 ${kind} -o "${image}" "${image}.o"
      DEPENDS "${image}.rc" ${PROJECT_SOURCE_DIR}/platform/win32/images/rc-passthrough.sh
      COMMENT "Making the profile image ${name}"
      VERBATIM)
  endif()
  set(${out} "${image}" PARENT_SCOPE)
endfunction()

foreach(row IN LISTS WIN32_PROFILE_IMAGES)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 profile)
  list(GET fields 1 language)
  list(GET fields 2 winver)
  list(GET fields 3 shdocvw)
  list(GET fields 4 bits)
  set(variants 32)
  if(bits EQUAL 64)
    list(APPEND variants 64)
  endif()
  foreach(variant IN LISTS variants)
    _win32_profile_image(image winver.exe ${winver} ${language} ${variant})
    list(APPEND _image_files "${image}")
    list(APPEND _image_rows "${profile}|winver.exe|${variant}|${image}")
    _win32_profile_image(image shdocvw.dll ${shdocvw} ${language} ${variant})
    list(APPEND _image_files "${image}")
    list(APPEND _image_rows "${profile}|shdocvw.dll|${variant}|${image}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _image_files)

string(REPLACE ";" "\n" _rows_text "${_image_rows}")
file(WRITE ${_images_dir}/images.txt.in "${_rows_text}\n")
configure_file(${_images_dir}/images.txt.in ${_images_dir}/images.txt COPYONLY)

set(WIN32_PROFILE_IMAGES_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/ProfileImages.cpp)
add_custom_command(OUTPUT ${WIN32_PROFILE_IMAGES_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROWS=${_images_dir}/images.txt -DOUT=${WIN32_PROFILE_IMAGES_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/platform/win32/images/Embed.cmake
  DEPENDS ${_image_files} ${_images_dir}/images.txt ${PROJECT_SOURCE_DIR}/platform/win32/images/Embed.cmake
  COMMENT "Embedding the profile images"
  VERBATIM)
# The images themselves, for the tests that read them with another reader.
set(WIN32_PROFILE_IMAGES_DIR ${_images_dir})
