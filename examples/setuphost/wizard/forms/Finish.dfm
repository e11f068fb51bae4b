object FinishPage: TFinishPage
  Left = 300
  Top = 200
  BorderStyle = bsDialog
  Caption = '$TITLE$ Setup'
  ClientHeight = 360
  ClientWidth = 500
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'Tahoma'
  Font.Style = []
  OldCreateOrder = False
  Position = poScreenCenter
  PixelsPerInch = 96
  TextHeight = 13
  object pnlBanner: TPanel
    Left = 0
    Top = 0
    Width = 500
    Height = 58
    Align = alTop
    BevelOuter = bvNone
    Color = clWhite
    ParentBackground = False
    TabOrder = 0
    object imgBanner: TImage
      Left = 440
      Top = 5
      Width = 48
      Height = 48
      Picture.Data = {
        0954506E67496D61676589504E470D0A1A0A0000000D49484452000000300000
        00300802000000D8606ED00000004249444154789CEDCE410D00200C00B1C941
        13EA908A0B8E47930AE8AC7DBE32F940484848A81E08090909D503212121A17A
        20242424540F84848484EA819090D06317B245329727BB560A0000000049454E
        44AE426082}
    end
    object lblTitle: TLabel
      Left = 16
      Top = 10
      Width = 300
      Height = 14
      Caption = 'Completing the $TITLE$ Setup Wizard'
      Font.Charset = DEFAULT_CHARSET
      Font.Color = clWindowText
      Font.Height = -11
      Font.Name = 'Tahoma'
      Font.Style = [fsBold]
      ParentFont = False
    end
    object lblSubtitle: TLabel
      Left = 28
      Top = 28
      Width = 380
      Height = 26
      AutoSize = False
      Caption = '$TITLE$ $VERSION$ has been installed.'
      WordWrap = True
    end
  end
  object bvlButtons: TBevel
    Left = 0
    Top = 312
    Width = 500
    Height = 2
    Shape = bsTopLine
  end
  object lblFinish: TLabel
    Left = 16
    Top = 74
    Width = 468
    Height = 30
    AutoSize = False
    Caption = 'Setup has installed $TITLE$ into $TARGETDIR$. Click Finish to exit Setup.'
    WordWrap = True
  end
  object chkLaunch: TCheckBox
    Left = 16
    Top = 120
    Width = 300
    Height = 17
    Caption = '&Launch $TITLE$'
    Hint = 'LAUNCH'
    TabOrder = 1
  end
  object btnNext: TButton
    Left = 321
    Top = 326
    Width = 75
    Height = 23
    Caption = '&Finish'
    Default = True
    TabOrder = 11
    Tag = 1
  end
end
