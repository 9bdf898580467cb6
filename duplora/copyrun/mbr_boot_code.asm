; The master boot program written into bytes 0-439 of sector 0 of a disk converted to MBR.
;
; Assemble with "nasm -f bin -o mbr_boot_code.bin mbr_boot_code.asm": the 440 bytes must equal
; kMbrBootCode in mbr_boot_code.cpp (a test assembles this file and compares).
;
; What it does, as a BIOS starts it (loaded at 0:7C00, the boot drive in DL):
;   1. moves itself to 0:0600, so the partition's boot record can be loaded at 0:7C00;
;   2. walks the four table entries: a status byte other than 00 or 80, or a second entry
;      with 80, is "Invalid partition table"; with no active entry it hands the start to the
;      next boot device (INT 18h), as BIOS boot programs do;
;   3. reads the active partition's first sector to 0:7C00 through the LBA read of the disk
;      extensions (INT 13h AH=42h) when the BIOS has them, else through the entry's CHS
;      address (AH=02h); five tries with a drive reset between them, then "Error loading
;      operating system";
;   4. a sector without 55 AA at its end is "Missing operating system";
;   5. jumps to 0:7C00 with DL the boot drive and DS:SI the active table entry.
; A message is written through the video BIOS teletype call, and the processor then halts.
;
; Bytes 437-439 hold the offsets of the three messages less 100h, counted from the sector's
; start, so the texts can be found (and replaced) without reading the code.

        bits    16
        org     0x600

PROGRAM_AT      equ     0x600
LOAD_AT         equ     0x7C00
TABLE           equ     PROGRAM_AT + 446
SIGNATURE       equ     LOAD_AT + 510
TRIES           equ     5

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, LOAD_AT
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, LOAD_AT
        mov     di, PROGRAM_AT
        mov     cx, 256
        rep     movsw
        jmp     0:moved

moved:
        mov     [drive], dl
        mov     si, TABLE
        mov     cx, 4
        xor     bp, bp                  ; the active entry, none yet
scan:
        mov     al, [si]
        test    al, al
        jz      .next
        cmp     al, 0x80
        jne     invalid
        test    bp, bp
        jnz     invalid                 ; a second active entry
        mov     bp, si
.next:
        add     si, 16
        loop    scan
        test    bp, bp
        jnz     load
        int     0x18                    ; nothing to start on this disk
        jmp     halt

load:
        mov     di, TRIES
.try:
        mov     ah, 0x41                ; are the disk extensions there?
        mov     bx, 0x55AA
        mov     dl, [drive]
        int     0x13
        jc      .chs
        cmp     bx, 0xAA55
        jne     .chs
        test    cl, 1                   ; packet interface
        jz      .chs
        push    dword 0                 ; LBA, high half
        push    dword [bp + 8]          ; LBA, low half: the entry's start
        push    word 0                  ; buffer segment
        push    word LOAD_AT            ; buffer offset
        push    word 1                  ; one sector
        push    word 0x10               ; packet size
        mov     si, sp
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        lea     sp, [si + 16]           ; drops the packet, keeps the carry
        jnc     .loaded
        jmp     .again
.chs:
        mov     dh, [bp + 1]            ; head
        mov     cx, [bp + 2]            ; sector and cylinder
        mov     dl, [drive]
        mov     bx, LOAD_AT
        mov     ax, 0x0201
        int     0x13
        jnc     .loaded
.again:
        dec     di
        jz      read_failed
        xor     ah, ah                  ; reset the drive before the next try
        mov     dl, [drive]
        int     0x13
        jmp     .try
.loaded:
        cmp     word [SIGNATURE], 0xAA55
        jne     missing
        mov     si, bp
        mov     dl, [drive]
        jmp     0:LOAD_AT

invalid:
        mov     al, [offsets]
        jmp     show
read_failed:
        mov     al, [offsets + 1]
        jmp     show
missing:
        mov     al, [offsets + 2]
show:
        mov     ah, (PROGRAM_AT + 0x100) >> 8
        mov     si, ax
.char:
        lodsb
        test    al, al
        jz      halt
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     .char
halt:
        hlt
        jmp     halt

drive:  db      0

        times   0x100 - ($ - $$) db 0
msg_invalid:
        db      "Invalid partition table", 0
msg_read:
        db      "Error loading operating system", 0
msg_missing:
        db      "Missing operating system", 0

        times   437 - ($ - $$) db 0
offsets:
        db      msg_invalid - PROGRAM_AT - 0x100
        db      msg_read - PROGRAM_AT - 0x100
        db      msg_missing - PROGRAM_AT - 0x100
