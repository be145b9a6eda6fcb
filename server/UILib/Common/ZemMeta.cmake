# Metadata image codec: the per-disk RAID metadata image, its checks and
# checksums, the conversion of older versions, the driver record and the
# layout of a new array. No state, no trace: ZUKALIB and the controller
# simulator both link it.
add_library(zemmeta STATIC
  ${CMAKE_CURRENT_LIST_DIR}/NelMetaImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NelMetaLayout.cpp)
target_include_directories(zemmeta PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(zemmeta PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_features(zemmeta PUBLIC cxx_std_20)
zem_warnings(zemmeta)
if(ZEM_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zemmeta PRIVATE -fsanitize=fuzzer-no-link)
endif()

# Images of the older versions, which only the simulator's fixtures and the
# tests write; the library never links them.
add_library(zemmeta_oldimages STATIC ${CMAKE_CURRENT_LIST_DIR}/NelMetaOldImages.cpp)
target_link_libraries(zemmeta_oldimages PUBLIC zemmeta)
set_target_properties(zemmeta_oldimages PROPERTIES POSITION_INDEPENDENT_CODE ON)
zem_warnings(zemmeta_oldimages)
if(ZEM_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zemmeta_oldimages PRIVATE -fsanitize=fuzzer-no-link)
endif()
