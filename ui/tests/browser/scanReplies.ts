// Replies recorded from `kld-inspect command` on the fixture images
// (tests/fixtures/build-fat.sh, build-ewf.sh, build-vhd.sh, build-split.sh),
// with this machine's source list as the program answered it.
export const recorded = {
  listSources: [
    { id: "volume-vda", name: "Local Disk (/)", filesystem: "ext4", total: "270553174016", free: "179570827264", kind: "system", image: false, partitionType: null, partitionStyle: null, status: ["System"], mediaType: null, busType: "Virtual", healthRevision: "1" },
    { id: "physical-7340032", name: "Physical Disk loop0", filesystem: "Physical disk", total: "1048576", free: null, kind: "disk", image: false, partitionType: "RAW", partitionStyle: null, status: ["Online"], mediaType: null, busType: "File Backed Virtual", healthRevision: "1" },
    { id: "physical-266338304", name: "Physical Disk vda", filesystem: "Access restricted", total: "0", free: null, kind: "disk", image: false, partitionType: null, partitionStyle: null, status: ["System", "Access restricted"], mediaType: null, busType: "Virtual", healthRevision: "1" },
  ],
  openFat: { kind: "registered", source: { id: "image-1", name: "fat16.img", filesystem: "Disk image", total: "16777216", free: null, kind: "image", image: true } },
  openSplit: { kind: "split_required", path: "/tmp/h2/fx/split/set/disk.raw.001" },
  openE01: { kind: "registered", source: { id: "ewf-image-2", name: "ftk.E01", filesystem: "E01", total: "4722176", free: null, kind: "image", image: true } },
  openVhd: { kind: "registered", source: { id: "vhd-image-3", name: "fixed.vhd", filesystem: "VHD Fixed", total: "5242880", free: null, kind: "image", image: true } },
  openTxt: "Unsupported disk image type. Select RAW, .001, VHD, VHDX, VMDK, E01 or .kld.img.",
  splitRow: { id: "split-image-1", name: "disk.raw.001", filesystem: "Split RAW (4 segments)", total: "3211264", free: null, kind: "image", image: true },
  splitWrongCount: "Unexpected split RAW segment: disk.raw.004",
  startScan: 1,
};
